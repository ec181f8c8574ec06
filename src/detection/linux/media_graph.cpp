/*
 * Decides from a table of media nodes whether the microphone or camera is in use and by which
 * applications. Each node is first reduced to one use by classify(), and streams are then checked
 * against the ignored names. Nothing is cached: the answers are worked out from the stored nodes
 * at each call, so they follow every update, removal or clear directly.
 */
#include "detection/linux/media_graph.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>

namespace quavir_agent::detection {
namespace {

bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values other than EOF, which a plain char above 127
           // can be; hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Entries are compared whole with the name and with the last part of the program's path:
// "recorder" matches the program "/opt/bin/Recorder", but not "recorder2". Empty names are
// skipped, so an empty entry cannot match a node that names neither.
bool is_ignored(const IgnoredApplications& ignored, std::string_view name,
                std::string_view program) {
  const auto program_name = file_name(program);
  return std::any_of(ignored.begin(), ignored.end(), [&](const std::string& entry) {
    return (!name.empty() && same_text(entry, name)) ||
           (!program_name.empty() && same_text(entry, program_name));
  });
}

void read_node_properties(MediaNode& node, const PropertyLookup& lookup) {
  const auto text = [&lookup](const char* key) {
    const char* value = lookup(key);
    return std::string(value ? value : "");
  };
  if (auto media_class = text("media.class"); !media_class.empty()) {
    node.media_class = std::move(media_class);
  }
  // Unlike the media class, a flag or name missing from this lookup is reset to false or empty, so
  // the lookup has to offer the node's full set of properties.
  node.monitor = property_is_true(lookup("stream.monitor"));
  node.capture_sink = property_is_true(lookup("stream.capture.sink"));
  node.is_virtual = property_is_true(lookup("node.virtual"));
  node.application_name = text("application.name");
  node.application_binary = text("application.process.binary");
}

bool property_is_true(const char* value) {
  return value && (std::strcmp(value, "true") == 0 || std::strcmp(value, "1") == 0);
}

NodeUse classify(const MediaNode& node) {
  if (!node.running) {
    return NodeUse::none;
  }
  if (node.media_class == "Stream/Input/Audio") {
    return node.monitor || node.capture_sink || node.is_virtual ? NodeUse::none
                                                                : NodeUse::microphone;
  }
  if (node.media_class == "Stream/Input/Video") {
    return NodeUse::camera_stream;
  }
  if (node.media_class == "Video/Source") {
    return NodeUse::camera_device;
  }
  return NodeUse::none;
}

bool MediaGraph::_counts(const MediaNode& node) const {
  return !is_ignored(ignored_, node.application_name, node.application_binary);
}

bool MediaGraph::microphone_in_use() const {
  return std::any_of(nodes_.begin(), nodes_.end(), [&](const auto& entry) {
    return classify(entry.second) == NodeUse::microphone && _counts(entry.second);
  });
}

std::vector<std::string> MediaGraph::applications() const {
  std::set<std::string> names;
  for (const auto& [id, node] : nodes_) {
    const auto use = classify(node);
    if ((use == NodeUse::microphone || use == NodeUse::camera_stream) && _counts(node)) {
      // The ignore check looks at both the name and the program, but only one of them is listed,
      // the name first.
      const auto& name =
          node.application_name.empty() ? node.application_binary : node.application_name;
      if (!name.empty()) {
        names.insert(name);
      }
    }
  }
  return {names.begin(), names.end()};
}

// A counted stream settles the answer at once. A running device alone gives true; a device plus
// one ignored stream gives false, because the stream explains why the device runs. Streams that
// are not running classify as none and explain nothing.
bool MediaGraph::camera_in_use() const {
  bool device_running = false;
  bool any_stream = false;
  for (const auto& [id, node] : nodes_) {
    switch (classify(node)) {
      case NodeUse::camera_stream:
        if (_counts(node)) {
          return true;
        }
        any_stream = true;
        break;
      case NodeUse::camera_device:
        device_running = true;
        break;
      default:
        break;
    }
  }
  return device_running && !any_stream;
}

}  // namespace quavir_agent::detection
