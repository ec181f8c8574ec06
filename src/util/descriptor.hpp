#pragma once

// A file descriptor that is closed once, when it goes (POSIX).

#ifndef _WIN32
#include <unistd.h>

namespace quavir_agent::util {

struct Descriptor {
  int fd = -1;
  explicit Descriptor(int f) : fd(f) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

}  // namespace quavir_agent::util
#endif
