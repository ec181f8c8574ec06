// A stand-in for CoreAudio and CoreFoundation with their C entry points, so that the macOS
// detector's loader opens and calls a real shared library on any system. Two devices: 42, a
// running microphone; 43, a running output-only meeting-application device.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// The caller passes its own struct through a C entry point, so the order and width of these three
// fields must match the address struct on the detector's side.
struct Address {
  std::uint32_t selector;
  std::uint32_t scope;
  std::uint32_t element;
};

// The array length of 5 counts the terminator, so only literals of exactly four characters
// compile. Going through unsigned char keeps a byte above 7F from being sign-extended into the
// others. "dev#" gives 0x64657623.
constexpr std::uint32_t fourcc(const char (&c)[5]) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(c[0])) << 24U |
         static_cast<std::uint32_t>(static_cast<unsigned char>(c[1])) << 16U |
         static_cast<std::uint32_t>(static_cast<unsigned char>(c[2])) << 8U |
         static_cast<std::uint32_t>(static_cast<unsigned char>(c[3]));
}

// References handed out are the addresses of these strings, so they must live as long as the
// library is loaded.
const std::string microphone_uid = "BuiltInMicrophoneDevice";
const std::string zoom_uid = "ZoomAudioDevice";
std::atomic<int> released{0};

// `size` holds the buffer's capacity on entry and the bytes written on return. If the buffer is
// too small, a non-zero status is returned and neither data nor size is touched.
std::int32_t put(const void* value, std::uint32_t bytes, std::uint32_t* size, void* data) {
  if (*size < bytes) {
    return static_cast<std::int32_t>(fourcc("!siz"));
  }
  std::memcpy(data, value, bytes);
  *size = bytes;
  return 0;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) std::int32_t AudioObjectGetPropertyDataSize(
    std::uint32_t object, const Address* address, std::uint32_t qualifier_size, const void*,
    std::uint32_t* size) {
  if (qualifier_size != 0) {
    return static_cast<std::int32_t>(fourcc("!qua"));
  }
  if (object == 1 && address->selector == fourcc("dev#")) {
    *size = 8;
    return 0;
  }
  // A 4-byte buffer count comes first, followed by 16 bytes per buffer: 20 bytes for the
  // microphone, and 4 for a device without input.
  if (address->selector == fourcc("slay") && address->scope == fourcc("inpt")) {
    *size = object == 42 ? 4 + 16 : 4;
    return 0;
  }
  return static_cast<std::int32_t>(fourcc("who?"));
}

__attribute__((visibility("default"))) std::int32_t AudioObjectGetPropertyData(
    std::uint32_t object, const Address* address, std::uint32_t, const void*, std::uint32_t* size,
    void* data) {
  if (object == 1 && address->selector == fourcc("dev#")) {
    const std::uint32_t ids[2] = {42, 43};
    return put(ids, sizeof ids, size, data);
  }
  if (object != 42 && object != 43) {
    return static_cast<std::int32_t>(fourcc("!obj"));
  }
  if (address->selector == fourcc("slay") && address->scope == fourcc("inpt")) {
    unsigned char config[20] = {};
    // Sets the lowest byte of the count, which on a little-endian machine makes the whole number 1
    // or 0.
    config[0] = object == 42 ? 1 : 0;
    return put(config, object == 42 ? 20 : 4, size, data);
  }
  if (address->selector == fourcc("gone")) {
    const std::uint32_t running = 1;
    return put(&running, sizeof running, size, data);
  }
  if (address->selector == fourcc("uid ")) {
    // What gets copied is the pointer itself, not the text; CFStringGetCString later casts it back
    // to a std::string.
    const void* reference = object == 42 ? &microphone_uid : &zoom_uid;
    return put(static_cast<const void*>(&reference), sizeof reference, size, data);
  }
  if (address->selector == fourcc("nsrt")) {
    const double rate = 48000.0;
    return put(&rate, sizeof rate, size, data);
  }
  return static_cast<std::int32_t>(fourcc("who?"));
}

__attribute__((visibility("default"))) unsigned char CFStringGetCString(const void* string,
                                                                        char* buffer, long size,
                                                                        std::uint32_t encoding) {
  const auto& text = *static_cast<const std::string*>(string);
  // The terminator has to fit as well: "ZoomAudioDevice" has 15 characters and needs a buffer of
  // 16.
  if (encoding != 0x08000100U || static_cast<long>(text.size()) + 1 > size) {
    return 0;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return 1;
}

__attribute__((visibility("default"))) void CFRelease(const void*) {
  ++released;
}

// An extra entry point for tests, found by its unmangled C name. It counts releases over the
// library's whole lifetime in the process.
__attribute__((visibility("default"))) int fake_frameworks_released() {
  return released.load();
}
}
