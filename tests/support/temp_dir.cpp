/*
 * Makes a uniquely named folder that lasts as long as its object, and reads or writes whole files
 * in binary mode, throwing when one cannot be opened.
 */
#include "temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <system_error>

namespace quavir_agent::testing {

TempDir::TempDir() {
#if defined(_WIN32)
  // A fresh name, made by this process alone (create_directory fails on one that exists).
  std::random_device random;
  // A name already taken by a folder makes create_directory return false and costs one of the 100
  // tries; other errors throw at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate =
        std::filesystem::temp_directory_path() / ("quavir-test-" + std::to_string(random()));
    if (std::filesystem::create_directory(candidate)) {
      path_ = std::move(candidate);
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder");
#else
  // mkdtemp replaces the six X's in place, so it needs a writable string, which afterwards holds
  // the real name.
  auto pattern = (std::filesystem::temp_directory_path() / "quavir-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  path_ = pattern;
#endif
}

TempDir::~TempDir() {
  // The error_code form keeps the destructor from throwing; whatever cannot be removed is left
  // behind.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read " + path.string());
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

}  // namespace quavir_agent::testing
