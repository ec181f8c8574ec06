/*
 * Tests build a tree of nodes through capability() and add(), and the detector walks it through
 * the Registry interface. open() gives out a numbered handle that maps to a node, the read methods
 * look the handle up in the same map, and close() takes it out, so what stays in the map was not
 * closed. Flags on a node make opening, naming or counting fail on demand. Handles point into the
 * tree, so it should be built before keys are opened.
 */
#pragma once

// The current user's registry as an in-memory key tree, for the Windows detector. Thread-safe:
// the detector calls it from its worker.

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <pthread.h>

#include "detection/windows/detector.hpp"
#include "gate.hpp"

namespace quavir_agent::testing {

struct FakeKey {
  std::vector<std::pair<std::string, FakeKey>> subkeys;  // in enumeration order
  std::map<std::string, std::variant<std::uint64_t, std::string>> values;
  bool access_denied = false;  // listed, but cannot be opened
  bool vanished = false;       // listed, gone before it is opened
  bool name_unreadable = false;
  // Mutable because open handles point to const nodes, yet subkey_count() counts this down: with
  // 1, the first call throws and the second gives the number.
  mutable int count_failures = 0;  // the number of subkeys cannot be read this many times

  // The returned reference points into the subkeys vector. Another add to the same parent may move
  // its children, so finish with the reference first.
  FakeKey& add(std::string name, FakeKey key) {
    subkeys.emplace_back(std::move(name), std::move(key));
    return subkeys.back().second;
  }
  FakeKey& add(std::string name);
};

inline FakeKey& FakeKey::add(std::string name) {
  return add(std::move(name), FakeKey());
}

/// An application key with its two stamps; a missing one is left out.
inline FakeKey app(std::optional<std::uint64_t> start, std::optional<std::uint64_t> stop) {
  FakeKey key;
  // Tests whether a stamp was given, not its value: a given 0 is stored, which differs from no
  // stamp.
  if (start) {
    key.values["LastUsedTimeStart"] = *start;
  }
  if (stop) {
    key.values["LastUsedTimeStop"] = *stop;
  }
  return key;
}

class FakeRegistry final : public detection::windows::Registry {
 public:
  FakeKey current_user;

  /// The capability key, made with the path above it.
  FakeKey& capability(const std::string& name) {
    FakeKey* key = &current_user;
    std::string path(detection::windows::CONSENT_STORE);
    path += '\\';
    path += name;
    std::size_t from = 0;
    // Each round takes one part of the path and makes it if missing. For a\b, of size 3, the parts
    // are 0 to 1 and 2 to 3; from then becomes 4 and the loop ends.
    while (from <= path.size()) {
      const auto to = std::min(path.find('\\', from), path.size());
      const auto part = path.substr(from, to - from);
      auto found = std::find_if(key->subkeys.begin(), key->subkeys.end(),
                                [&](const auto& s) { return s.first == part; });
      key = found != key->subkeys.end() ? &found->second : &key->add(part);
      from = to + 1;
    }
    return *key;
  }

  std::optional<Key> open(Key parent, std::string_view path) override {
    // Comes before the lock, so an open held at the gate does not block the other methods.
    gate.pass();
    const std::lock_guard lock(mutex);
    // Noted before the lookup, so failed attempts are listed too.
    opened_paths.emplace_back(path);
    if (thread_name.empty()) {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      thread_name = name;
    }
    const FakeKey* key = parent == CURRENT_USER ? &current_user : open_keys.at(parent);
    std::size_t from = 0;
    while (from <= path.size()) {
      const auto to = std::min(path.find('\\', from), path.size());
      const auto part = path.substr(from, to - from);
      // Names are found regardless of letter case, as Windows does.
      auto found = std::find_if(key->subkeys.begin(), key->subkeys.end(),
                                [&](const auto& s) { return same_name(s.first, part); });
      // Missing, denied and vanished keys look alike to the caller, and a denied folder also bars
      // the path to its subkeys.
      if (found == key->subkeys.end() || found->second.access_denied || found->second.vanished) {
        return std::nullopt;
      }
      key = &found->second;
      from = to + 1;
    }
    // Numbers are not used twice, so a handle that was closed makes a later read throw instead of
    // reaching another key.
    open_keys[++last_key] = key;
    return last_key;
  }

  std::uint32_t subkey_count(Key key) override {
    const std::lock_guard lock(mutex);
    if (get(key).count_failures > 0) {
      --get(key).count_failures;
      throw std::system_error(5, std::generic_category(), "RegQueryInfoKeyW");
    }
    return static_cast<std::uint32_t>(get(key).subkeys.size());
  }

  std::optional<std::string> subkey_name(Key key, std::uint32_t index) override {
    const std::lock_guard lock(mutex);
    const auto& subkeys = get(key).subkeys;
    if (index >= subkeys.size() || subkeys[index].second.name_unreadable) {
      return std::nullopt;
    }
    return subkeys[index].first;
  }

  std::optional<std::uint64_t> read_qword(Key key, std::string_view name) override {
    const std::lock_guard lock(mutex);
    const auto& values = get(key).values;
    const auto found = values.find(std::string(name));
    if (found == values.end() || !std::holds_alternative<std::uint64_t>(found->second)) {
      return std::nullopt;
    }
    return std::get<std::uint64_t>(found->second);
  }

  void close(Key key) noexcept override {
    const std::lock_guard lock(mutex);
    // Closing the root or an unknown handle does nothing and is not counted. erase() reports an
    // unknown handle by 0, where at() would throw out of a noexcept method.
    if (key != CURRENT_USER && open_keys.erase(key) == 1) {
      ++closed;
    }
  }

  std::size_t keys_left_open() {
    const std::lock_guard lock(mutex);
    return open_keys.size();
  }

  /// Opens wait here while it is closed.
  Gate gate;

  std::vector<std::string> opened_paths;
  std::string thread_name;
  int closed = 0;

 private:
  static bool same_name(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters from b as a has.
    // The casts keep negative char values away from std::tolower, where they are undefined.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) ==
                    std::tolower(static_cast<unsigned char>(y));
           });
  }
  // Takes no lock itself: its callers hold the mutex, which cannot be locked twice by one thread.
  const FakeKey& get(Key key) const {
    return key == CURRENT_USER ? current_user : *open_keys.at(key);
  }

  std::mutex mutex;
  std::map<Key, const FakeKey*> open_keys;
  Key last_key = 0;
};

}  // namespace quavir_agent::testing
