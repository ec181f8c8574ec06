// The PipeWire node reader and the graph: key \0 value \0 key \0 value … as a node's properties,
// the first byte choosing running or not and the node's id.

#include <cstdlib>
#include <map>
#include <string>

#include "detection/linux/media_graph.hpp"
#include "fields.hpp"

using namespace quavir_agent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const auto control = data[0];
  fuzz::Fields fields(data + 1, size - 1);
  std::map<std::string, std::string, std::less<>> properties;
  while (!fields.done()) {
    auto key = std::string(fields.next());
    properties[key] = std::string(fields.next());
  }
  detection::MediaNode node;
  node.running = (control & 1U) != 0;
  detection::read_node_properties(node, [&properties](const char* key) -> const char* {
    const auto found = properties.find(key);
    return found == properties.end() ? nullptr : found->second.c_str();
  });
  const auto use = detection::classify(node);
  if (!node.running && use != detection::NodeUse::none) {
    std::abort();  // only running nodes count
  }
  detection::MediaGraph graph({"ignored-app"});
  graph.update(control >> 1U, node);
  const bool microphone = graph.microphone_in_use();
  const bool camera = graph.camera_in_use();
  if (microphone && use != detection::NodeUse::microphone) {
    std::abort();
  }
  if (camera && use != detection::NodeUse::camera_stream &&
      use != detection::NodeUse::camera_device) {
    std::abort();
  }
  graph.remove(control >> 1U);
  if (graph.microphone_in_use() || graph.camera_in_use()) {
    std::abort();  // nothing is left
  }
  return 0;
}
