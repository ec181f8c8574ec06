/*
 * Reaches CoreAudio and CoreFoundation through libraries opened at run time, and runs tools as
 * child processes. Each loaded wrapper looks up its functions by name once, when it is opened, and
 * then forwards calls through the stored pointers. DynamicMacOSSystem opens a wrapper on first
 * request and keeps it, so the pointers it hands out belong to it and must not outlive it. A mutex
 * guards that loading, while tool runs and their interruption meet in control_ instead.
 */
#include "detection/macos/system.hpp"

#include <dlfcn.h>

namespace quavir_agent::detection::macos {

// An opened shared library, closed again with its owner.
class DynamicMacOSSystem::Library {
 public:
  static std::unique_ptr<Library> open(const std::filesystem::path& path) {
    // RTLD_NOW resolves the library's undefined functions here, so an unusable library fails on
    // opening and not at a later call.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    return handle ? std::unique_ptr<Library>(new Library(handle)) : nullptr;
  }
  // The handle is never null here, because open() creates an owner only for a handle it got.
  ~Library() { ::dlclose(handle_); }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Gives null when the name is not found, which callers must check. The cast is unchecked: F has
  // to match the real function's signature and calling convention.
  template <class F>
  F symbol(const char* name) const {
    return reinterpret_cast<F>(::dlsym(handle_, name));
  }

 private:
  explicit Library(void* handle) : handle_(handle) {}
  void* handle_;
};

class DynamicMacOSSystem::LoadedCoreAudio final : public macos::CoreAudio {
 public:
  using GetSize = std::int32_t (*)(std::uint32_t, const macos::PropertyAddress*, std::uint32_t,
                                   const void*, std::uint32_t*);
  using GetData = std::int32_t (*)(std::uint32_t, const macos::PropertyAddress*, std::uint32_t,
                                   const void*, std::uint32_t*, void*);

  // Gives a wrapper only when both functions were found; otherwise the library is closed again on
  // return and the result is null.
  static std::unique_ptr<LoadedCoreAudio> open(const std::filesystem::path& path) {
    auto library = Library::open(path);
    if (!library) {
      return nullptr;
    }
    const auto size = library->symbol<GetSize>("AudioObjectGetPropertyDataSize");
    const auto data = library->symbol<GetData>("AudioObjectGetPropertyData");
    if (size == nullptr || data == nullptr) {
      return nullptr;
    }
    return std::unique_ptr<LoadedCoreAudio>(new LoadedCoreAudio(std::move(library), size, data));
  }

  std::int32_t get_property_data_size(std::uint32_t object, const macos::PropertyAddress& address,
                                      std::uint32_t& data_size) const override {
    // The 0 and the null pointer are the size and data of the absent qualifier.
    return size_(object, &address, 0, nullptr, &data_size);
  }
  std::int32_t get_property_data(std::uint32_t object, const macos::PropertyAddress& address,
                                 std::uint32_t& data_size, void* data) const override {
    return data_(object, &address, 0, nullptr, &data_size, data);
  }

 private:
  LoadedCoreAudio(std::unique_ptr<Library> library, GetSize size, GetData data)
      : library_(std::move(library)), size_(size), data_(data) {}

  // Held for as long as the pointers below are in use: closing the library could unmap the code
  // they point to.
  std::unique_ptr<Library> library_;
  GetSize size_;
  GetData data_;
};

class DynamicMacOSSystem::LoadedCoreFoundation final : public macos::CoreFoundation {
 public:
  // CoreFoundation's Boolean is an unsigned char; CFIndex a signed long.
  using GetCString = unsigned char (*)(const void*, char*, long, std::uint32_t);
  using Release = void (*)(const void*);

  static std::unique_ptr<LoadedCoreFoundation> open(const std::filesystem::path& path) {
    auto library = Library::open(path);
    if (!library) {
      return nullptr;
    }
    const auto convert = library->symbol<GetCString>("CFStringGetCString");
    const auto release = library->symbol<Release>("CFRelease");
    if (convert == nullptr || release == nullptr) {
      return nullptr;
    }
    return std::unique_ptr<LoadedCoreFoundation>(
        new LoadedCoreFoundation(std::move(library), convert, release));
  }

  bool get_c_string(const void* string, char* buffer, long buffer_size,
                    std::uint32_t encoding) const override {
    // Compared with 0 because the C function returns a number, not a C++ bool.
    return convert_(string, buffer, buffer_size, encoding) != 0;
  }
  void release(const void* object) const override { release_(object); }

 private:
  LoadedCoreFoundation(std::unique_ptr<Library> library, GetCString convert, Release release)
      : library_(std::move(library)), convert_(convert), release_(release) {}

  std::unique_ptr<Library> library_;
  GetCString convert_;
  Release release_;
};

DynamicMacOSSystem::DynamicMacOSSystem(Options options) : options_(std::move(options)) {}

// Defaulted at this point because the nested classes are complete here, which a std::unique_ptr
// needs to delete them.
DynamicMacOSSystem::~DynamicMacOSSystem() = default;

// Tries the configured paths in order and keeps the first that loads. A failure is not remembered,
// so the next call goes through the paths again.
const macos::CoreAudio* DynamicMacOSSystem::core_audio() {
  const std::lock_guard lock(mutex_);
  for (auto it = options_.core_audio.begin(); !audio_ && it != options_.core_audio.end(); ++it) {
    audio_ = LoadedCoreAudio::open(*it);
  }
  return audio_.get();
}

const macos::CoreFoundation* DynamicMacOSSystem::core_foundation() {
  const std::lock_guard lock(mutex_);
  if (!foundation_) {
    foundation_ = LoadedCoreFoundation::open(options_.core_foundation);
  }
  return foundation_.get();
}

async::ProcessResult DynamicMacOSSystem::run_tool(const std::vector<std::string>& argv,
                                                  async::Seconds timeout) {
  // An empty argv makes at() throw std::out_of_range before anything is started.
  const auto program = platform::find_on_search_path(argv.at(0));
  if (!program) {
    throw std::runtime_error(argv[0] + ": not found on the search path");
  }
  async::ProcessOptions options;
  options.timeout = timeout;
  // Passing control_ is what lets interrupt() reach a run that is blocking another thread.
  return platform::run_process_blocking(*program, argv, options, &control_);
}

// Takes no lock, so it does not wait for a library that is still being loaded under mutex_.
void DynamicMacOSSystem::interrupt() noexcept {
  control_.cancel();
}

}  // namespace quavir_agent::detection::macos
