// The one way the agent writes a file of its own: whole or not at all, never through what is
// planted beside it, and a failure that names its reason.

#include "util/atomic_file.hpp"

#include <functional>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "small_file_system.hpp"
#include "temp_dir.hpp"

namespace quavir_agent::util {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(AtomicFile, ReplacesALinkOrAPipeInsteadOfOpeningIt) {
  testing::TempDir dir;
  testing::write_file(dir / "victim", "someone's data");
  ::chmod((dir / "victim").c_str(), 0644);
  fs::create_symlink(dir / "victim", dir / "linked");
  ASSERT_EQ(::mkfifo((dir / "piped").c_str(), 0600), 0);
  for (const char* name : {"linked", "piped", "plain"}) {
    SCOPED_TRACE(name);
    write_file_atomically(dir / name, "{}\n");
    EXPECT_EQ(testing::read_file(dir / name), "{}\n");
    EXPECT_EQ(mode_of(dir / name), 0600u);
  }
  write_file_atomically(dir / "shared", "x",
                        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
  EXPECT_EQ(mode_of(dir / "shared"), 0644u);
  EXPECT_EQ(testing::read_file(dir / "victim"), "someone's data");
  EXPECT_EQ(mode_of(dir / "victim"), 0644u);
  // Nothing of the writes is left beside the files.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 5u);
}

// A full disk and a read-only one are told apart, and the earlier file stays whole.
TEST(AtomicFile, AFailureNamesItsReasonAndKeepsTheEarlierFile) {
  testing::TempDir dir;
  testing::SmallFileSystem small(dir / "small", 16384);
  if (!small.why_not().empty()) {
    GTEST_SKIP() << small.why_not();
  }
  const auto file = dir / "small" / "state.json";
  write_file_atomically(file, "earlier");
  small.fill();
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[] {}, "No space left on device"},
      {[&] { small.make_read_only(); }, "Read-only file system"},
  };
  for (const auto& [make, reason] : cases) {
    make();
    try {
      write_file_atomically(file, std::string(8192, 'x'));
      ADD_FAILURE() << "written";
    } catch (const fs::filesystem_error& e) {
      EXPECT_EQ(e.code().message(), reason);
      EXPECT_NE(std::string(e.what()).find(file.parent_path().string()), std::string::npos)
          << e.what();
    }
    EXPECT_EQ(testing::read_file(file), "earlier");
  }
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir / "small")) {
    ++entries;
  }
  EXPECT_EQ(entries, 2u);  // the file and the filler
}

}  // namespace
}  // namespace quavir_agent::util
