#include "detection/macos/system.hpp"

#include <dlfcn.h>

namespace quavir_agent::detection::macos {

// An opened shared library, closed again with its owner.
class DynamicMacOSSystem::Library {
 public:
  static std::unique_ptr<Library> open(const std::filesystem::path& path) {
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    return handle ? std::unique_ptr<Library>(new Library(handle)) : nullptr;
  }
  ~Library() { ::dlclose(_handle); }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  template <class F>
  F symbol(const char* name) const {
    return reinterpret_cast<F>(::dlsym(_handle, name));
  }

 private:
  explicit Library(void* handle) : _handle(handle) {}
  void* _handle;
};

class DynamicMacOSSystem::LoadedCoreAudio final : public macos::CoreAudio {
 public:
  using GetSize = std::int32_t (*)(std::uint32_t, const macos::PropertyAddress*, std::uint32_t,
                                   const void*, std::uint32_t*);
  using GetData = std::int32_t (*)(std::uint32_t, const macos::PropertyAddress*, std::uint32_t,
                                   const void*, std::uint32_t*, void*);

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
    return _size(object, &address, 0, nullptr, &data_size);
  }
  std::int32_t get_property_data(std::uint32_t object, const macos::PropertyAddress& address,
                                 std::uint32_t& data_size, void* data) const override {
    return _data(object, &address, 0, nullptr, &data_size, data);
  }

 private:
  LoadedCoreAudio(std::unique_ptr<Library> library, GetSize size, GetData data)
      : _library(std::move(library)), _size(size), _data(data) {}

  std::unique_ptr<Library> _library;
  GetSize _size;
  GetData _data;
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
    return _convert(string, buffer, buffer_size, encoding) != 0;
  }
  void release(const void* object) const override { _release(object); }

 private:
  LoadedCoreFoundation(std::unique_ptr<Library> library, GetCString convert, Release release)
      : _library(std::move(library)), _convert(convert), _release(release) {}

  std::unique_ptr<Library> _library;
  GetCString _convert;
  Release _release;
};

DynamicMacOSSystem::DynamicMacOSSystem(Options options) : _options(std::move(options)) {}

DynamicMacOSSystem::~DynamicMacOSSystem() = default;

const macos::CoreAudio* DynamicMacOSSystem::core_audio() {
  const std::lock_guard lock(_mutex);
  for (auto it = _options.core_audio.begin(); !_audio && it != _options.core_audio.end(); ++it) {
    _audio = LoadedCoreAudio::open(*it);
  }
  return _audio.get();
}

const macos::CoreFoundation* DynamicMacOSSystem::core_foundation() {
  const std::lock_guard lock(_mutex);
  if (!_foundation) {
    _foundation = LoadedCoreFoundation::open(_options.core_foundation);
  }
  return _foundation.get();
}

async::ProcessResult DynamicMacOSSystem::run_tool(const std::vector<std::string>& argv,
                                                  double timeout_seconds) {
  const auto program = platform::find_on_search_path(argv.at(0));
  if (!program) {
    throw std::runtime_error(argv[0] + ": not found on the search path");
  }
  async::ProcessOptions options;
  options.timeout_seconds = timeout_seconds;
  return platform::run_process_blocking(*program, argv, options, &_control);
}

void DynamicMacOSSystem::interrupt() noexcept {
  _control.cancel();
}

}  // namespace quavir_agent::detection::macos
