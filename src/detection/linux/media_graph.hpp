#pragma once

// What the media graph (PipeWire's nodes) says about the camera and the microphone: pure logic,
// fed by the PipeWire watcher.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quavir_agent::detection {

/// Names of applications whose camera or microphone use does not count.
using IgnoredApplications = std::vector<std::string>;

/// True when `name` or `program` (a path or a file name) is on the list, regardless of case.
bool is_ignored(const IgnoredApplications& ignored, std::string_view name,
                std::string_view program);

/// What a media node is, from its properties and state.
struct MediaNode {
  std::string media_class;         // "media.class"
  bool running = false;            // the node's state is "running"
  bool monitor = false;            // "stream.monitor": a level meter
  bool capture_sink = false;       // "stream.capture.sink": records what the speakers play
  bool is_virtual = false;         // "node.virtual": a loopback
  std::string application_name;    // "application.name"
  std::string application_binary;  // "application.process.binary"

  bool operator==(const MediaNode&) const = default;
};

/// PipeWire's reading of a boolean property: "true" or "1".
bool property_is_true(const char* value);

/// A node's property by its name ("media.class"): its value, or null when the node has none.
using PropertyLookup = std::function<const char*(const char* key)>;

/// Takes a node's changed properties into `node`: the media class when one is given (a change
/// that leaves it out keeps the one known), the three flags, and the application's name and
/// program (empty when absent). Any bytes are accepted.
void read_node_properties(MediaNode& node, const PropertyLookup& lookup);

enum class NodeUse { none, microphone, camera_stream, camera_device };

/// What a running node means: an application capturing audio (not a meter, a desktop-audio
/// recorder or a loopback) is the microphone in use; a video capture stream or a running camera
/// device is the camera in use. Anything else, and any node not running, is nothing.
NodeUse classify(const MediaNode& node);

/// The nodes of the graph by id, and the two answers they give.
class MediaGraph {
 public:
  explicit MediaGraph(IgnoredApplications ignored = {}) : ignored_(std::move(ignored)) {}

  /// A node appeared or changed. An id can be reused once its node has gone.
  void update(std::uint32_t id, MediaNode node) { nodes_[id] = std::move(node); }
  void remove(std::uint32_t id) { nodes_.erase(id); }
  /// The daemon went away: nothing is known any more.
  void clear() { nodes_.clear(); }

  /// An application that is not ignored captures audio.
  bool microphone_in_use() const;
  /// An application that is not ignored captures video; or a camera runs without any capture
  /// stream to say whose it is (a client that opened it directly through PipeWire). A camera run
  /// by ignored applications' streams alone does not count.
  bool camera_in_use() const;
  /// The applications that are not ignored and capture audio or video: their names (else their
  /// programs), sorted, each once; those that say neither are left out.
  std::vector<std::string> applications() const;

 private:
  bool _counts(const MediaNode& node) const;

  IgnoredApplications ignored_;
  std::map<std::uint32_t, MediaNode> nodes_;
};

}  // namespace quavir_agent::detection
