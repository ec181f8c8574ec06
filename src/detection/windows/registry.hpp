#pragma once

#include "detection/windows/detector.hpp"

namespace quavir_agent::detection::windows {

/// The Windows detector's registry: the current user's hive through the wide-character Win32
/// functions, opened for reading only.
class Win32Registry final : public detection::windows::Registry {
 public:
  std::optional<Key> open(Key parent, std::string_view path) override;
  std::uint32_t subkey_count(Key key) override;
  std::optional<std::string> subkey_name(Key key, std::uint32_t index) override;
  std::optional<std::uint64_t> read_qword(Key key, std::string_view name) override;
  void close(Key key) noexcept override;
};

}  // namespace quavir_agent::detection::windows
