/*
 * Keeps a media graph in step with a PipeWire daemon and reconnects when the daemon goes away.
 * run() waits for PipeWire's loop descriptor to become readable and then iterates that loop, which
 * calls the registry and node callbacks on the same thread. Those callbacks bind the nodes of
 * interest, copy their state into the graph and announce changes; the public answers read that
 * graph directly. Since everything shares one thread, there are no locks around the nodes or the
 * graph.
 */
#include "detection/linux/pipewire_watcher.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>

#include <pipewire/pipewire.h>
#include <unistd.h>

#include "async/timing.hpp"
#include "log/logging.hpp"

namespace quavir_agent::detection {
namespace {

constexpr async::Seconds FIRST_RETRY_S{1.0};
// A session without PipeWire (a server, a desktop without audio) tries rarely; a PipeWire that
// starts just after the agent (a login) is found within seconds.
constexpr async::Seconds LAST_RETRY_S{120.0};

// These are the classes that classify() gives a meaning to. A class added there has to be added
// here too, or its nodes are never bound.
bool is_media_class_of_interest(const char* media_class) {
  if (!media_class) {
    return false;
  }
  const std::string_view c(media_class);
  return c == "Stream/Input/Audio" || c == "Stream/Input/Video" || c == "Video/Source";
}

std::string text_of(const spa_dict* props, const char* key) {
  const char* value = props ? spa_dict_lookup(props, key) : nullptr;
  return value ? value : "";
}

}  // namespace

struct PipeWireWatcher::Impl {
  // One node the graph follows, bound to learn its state and properties.
  struct Node {
    // A node callback receives a single data pointer, the Node; this leads it back to the graph.
    Impl* owner = nullptr;
    std::uint32_t id = 0;
    pw_proxy* proxy = nullptr;
    // PipeWire links this hook into its own listener list, so a Node must stay at one address
    // while it listens. That is why the map holds pointers to nodes.
    spa_hook listener{};
    detection::MediaNode media;
  };

  Impl(detection::IgnoredApplications ignored, std::function<void()> on_change)
      : graph(std::move(ignored)),
        changed(std::move(on_change)),
        log(log::get_logger("quavir_agent.detection.linux")) {
    static std::once_flag initialised;
    // The library is set up once per process, however many watchers are made.
    std::call_once(initialised, [] { pw_init(nullptr, nullptr); });
    loop = pw_loop_new(nullptr);
    context = loop ? pw_context_new(loop, nullptr, 0) : nullptr;
  }

  ~Impl() {
    // Connection first, then context, then loop: each is built on the one after it.
    disconnect();
    if (context) {
      pw_context_destroy(context);
    }
    if (loop) {
      pw_loop_destroy(loop);
    }
  }

  bool connect() {
    if (!context) {
      return false;
    }
    core = pw_context_connect(context, nullptr, 0);
    if (!core) {
      return false;
    }
    // Left over from the previous connection, a true value would end the next one before its first
    // wait.
    lost = false;
    // The event tables are static because PipeWire keeps a pointer to them rather than a copy.
    static const pw_core_events core_events = [] {
      pw_core_events events{};
      events.version = PW_VERSION_CORE_EVENTS;
      events.error = [](void* data, std::uint32_t id, int, int res, const char*) {
        // The daemon went away: there is no removal of its nodes, only this.
        if (id == PW_ID_CORE && res == -EPIPE) {
          // Only a flag is set, since this runs inside the loop's iteration; run() tears the
          // connection down once the iteration has returned.
          static_cast<Impl*>(data)->lost = true;
        }
      };
      return events;
    }();
    pw_core_add_listener(core, &core_listener, &core_events, this);
    registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
    static const pw_registry_events registry_events = [] {
      pw_registry_events events{};
      events.version = PW_VERSION_REGISTRY_EVENTS;
      events.global = [](void* data, std::uint32_t id, std::uint32_t, const char* type,
                         std::uint32_t, const spa_dict* props) {
        static_cast<Impl*>(data)->global(id, type, props);
      };
      events.global_remove = [](void* data, std::uint32_t id) {
        static_cast<Impl*>(data)->global_remove(id);
      };
      return events;
    }();
    pw_registry_add_listener(registry, &registry_listener, &registry_events, this);
    return true;
  }

  // Listeners are removed before their proxies are destroyed, and the proxies go before the core
  // they belong to. Safe to repeat: what is already gone is skipped. It does not call changed(),
  // so a caller that goes on running has to.
  void disconnect() {
    for (auto& [id, node] : nodes) {
      spa_hook_remove(&node->listener);
      pw_proxy_destroy(node->proxy);
    }
    nodes.clear();
    if (registry) {
      spa_hook_remove(&registry_listener);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
      registry = nullptr;
    }
    if (core) {
      spa_hook_remove(&core_listener);
      pw_core_disconnect(core);
      core = nullptr;
    }
    graph.clear();
  }

  void global(std::uint32_t id, const char* type, const spa_dict* props) {
    if (std::string_view(type) != PW_TYPE_INTERFACE_Node ||
        !is_media_class_of_interest(props ? spa_dict_lookup(props, PW_KEY_MEDIA_CLASS) : nullptr)) {
      return;
    }
    global_remove(id);  // an id is only reused after its removal; be sure of it
    auto node = std::make_unique<Node>();
    node->owner = this;
    node->id = id;
    node->media.media_class = text_of(props, PW_KEY_MEDIA_CLASS);
    node->proxy = static_cast<pw_proxy*>(
        pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
    if (!node->proxy) {
      return;
    }
    static const pw_node_events node_events = [] {
      pw_node_events events{};
      events.version = PW_VERSION_NODE_EVENTS;
      events.info = [](void* data, const pw_node_info* info) {
        auto* node = static_cast<Node*>(data);
        node->owner->node_info(*node, *info);
      };
      return events;
    }();
    pw_node_add_listener(reinterpret_cast<pw_node*>(node->proxy), &node->listener, &node_events,
                         node.get());
    // The node counts as not running until its first info event, so no answer changes yet and
    // changed() is left to node_info().
    graph.update(id, node->media);
    nodes.emplace(id, std::move(node));
  }

  void node_info(Node& node, const pw_node_info& info) {
    // An info event marks what is new in its change mask; the unmarked parts keep their known
    // values. A state change alone thus leaves the application's name untouched.
    if (info.change_mask & PW_NODE_CHANGE_MASK_STATE) {
      node.media.running = info.state == PW_NODE_STATE_RUNNING;
    }
    if (info.change_mask & PW_NODE_CHANGE_MASK_PROPS) {
      const spa_dict* props = info.props;
      detection::read_node_properties(node.media, [props](const char* key) -> const char* {
        return props ? spa_dict_lookup(props, key) : nullptr;
      });
    }
    graph.update(node.id, node.media);
    changed();
  }

  void global_remove(std::uint32_t id) {
    const auto it = nodes.find(id);
    // Removals are reported for every kind of global, including those never bound here.
    if (it == nodes.end()) {
      return;
    }
    spa_hook_remove(&it->second->listener);
    pw_proxy_destroy(it->second->proxy);
    nodes.erase(it);
    graph.remove(id);
    // Called after the graph is updated, so that a listener reading the answers sees the node
    // gone.
    changed();
  }

  pw_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  spa_hook core_listener{};
  spa_hook registry_listener{};
  std::map<std::uint32_t, std::unique_ptr<Node>> nodes;
  detection::MediaGraph graph;
  bool lost = false;
  std::function<void()> changed;
  log::Logger log;
};

PipeWireWatcher::PipeWireWatcher(detection::IgnoredApplications ignored,
                                 std::function<void()> changed)
    : impl_(std::make_unique<Impl>(std::move(ignored), std::move(changed))) {}

PipeWireWatcher::~PipeWireWatcher() = default;

bool PipeWireWatcher::microphone_in_use() const {
  return impl_->graph.microphone_in_use();
}

bool PipeWireWatcher::camera_in_use() const {
  return impl_->graph.camera_in_use();
}

std::vector<std::string> PipeWireWatcher::applications() const {
  return impl_->graph.applications();
}

bool PipeWireWatcher::connected() const {
  return impl_->core != nullptr;
}

async::Awaitable<void> PipeWireWatcher::run() {
  auto& impl = *impl_;
  if (!impl.loop || !impl.context) {
    impl.log->warn("Microphone detection is off: PipeWire could not be set up");
    co_return;
  }
  // PipeWire's loop is driven from this thread only: entered here, left on every way out.
  struct Entered {
    Impl& impl;
    explicit Entered(Impl& i) : impl(i) { pw_loop_enter(impl.loop); }
    ~Entered() {
      impl.disconnect();
      pw_loop_leave(impl.loop);
    }
  } entered(impl);
  // The descriptor object closes what it holds, and PipeWire's loop closes its own; the duplicate
  // gives each one to close. Declared after the guard above, it is closed before the loop is left.
  asio::posix::stream_descriptor wakeup(co_await asio::this_coro::executor,
                                        ::dup(pw_loop_get_fd(impl.loop)));
  async::Seconds retry = FIRST_RETRY_S;
  bool said_missing = false;
  for (;;) {
    if (impl.connect()) {
      impl.log->debug("Connected to PipeWire");
      said_missing = false;
      retry = FIRST_RETRY_S;
      while (!impl.lost) {
        co_await wakeup.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
        // A timeout of 0 keeps the shared thread from blocking. One wakeup may stand for several
        // events, so the loop is iterated until it reports none, or an error.
        while (pw_loop_iterate(impl.loop, 0) > 0) {
        }
      }
      impl.log->info("PipeWire went away; microphone and camera read as free until it is back");
      impl.disconnect();
      impl.changed();
    } else if (!said_missing) {
      impl.log->info("PipeWire is not running; trying again");
      // Logged once per absence, not at each attempt; a successful connection arms it again.
      said_missing = true;
    }
    co_await async::sleep(retry);
    // Without a daemon the waits are 1, 2, 4, 8, 16, 32 and 64 s, then 120 s each time, as 128 is
    // capped.
    retry = std::min(retry * 2.0, LAST_RETRY_S);
  }
}

}  // namespace quavir_agent::detection
