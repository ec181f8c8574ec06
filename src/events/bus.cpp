#include "events/bus.hpp"

#include <algorithm>

#include "async/run_together.hpp"

namespace quavir_agent::events {
namespace {

// One publication: its own copy of the handler list and the one event every handler reads.
class Publication final : public async::HandlerBatch {
 public:
  Publication(std::vector<HandlerRef> handlers, AgentEvent event)
      : handlers_(std::move(handlers)), event_(std::move(event)) {}

  std::size_t size() const override { return handlers_.size(); }
  async::Pending start(std::size_t index) override { return (*handlers_[index])(event_); }

 private:
  std::vector<HandlerRef> handlers_;
  const AgentEvent event_;
};

}  // namespace

async::Awaitable<Unsubscribe> AsyncEventBus::subscribe(std::string topic, HandlerRef handler) {
  {
    auto guard = co_await _lock.acquire();
    auto it = _subscribers.find(topic);
    if (it == _subscribers.end()) {
      it = _subscribers.emplace(topic, std::vector<HandlerRef>{}).first;
    }
    it->second.push_back(handler);
  }
  Unsubscribe unsubscribe = [this, topic = std::move(topic), handler = std::move(handler)] {
    return _unsubscribe(topic, handler);
  };
  co_return unsubscribe;
}

async::Awaitable<Unsubscribe> AsyncEventBus::subscribe(std::string topic, EventHandler handler) {
  auto ref = std::make_shared<const EventHandler>(std::move(handler));
  co_return co_await subscribe(std::move(topic), std::move(ref));
}

async::Awaitable<void> AsyncEventBus::_unsubscribe(std::string topic, HandlerRef handler) {
  auto guard = co_await _lock.acquire();
  auto it = _subscribers.find(topic);
  if (it == _subscribers.end()) {
    co_return;
  }
  auto& handlers = it->second;
  if (auto pos = std::find(handlers.begin(), handlers.end(), handler); pos != handlers.end()) {
    handlers.erase(pos);
  }
}

async::Awaitable<void> AsyncEventBus::publish(AgentEvent event) {
  std::vector<HandlerRef> handlers;
  {
    auto guard = co_await _lock.acquire();
    if (auto it = _subscribers.find(event.topic); it != _subscribers.end()) {
      handlers = it->second;
    }
    if (auto it = _subscribers.find(WILDCARD_TOPIC); it != _subscribers.end()) {
      handlers.insert(handlers.end(), it->second.begin(), it->second.end());
    }
  }
  if (handlers.empty()) {
    co_return;
  }
  auto publication = std::make_shared<Publication>(std::move(handlers), std::move(event));
  co_await async::run_together(std::move(publication));
}

async::Awaitable<void> AsyncEventBus::emit(std::string topic, Payload payload) {
  AgentEvent event{std::move(topic), std::move(payload), std::chrono::system_clock::now()};
  co_await publish(std::move(event));
}

async::Awaitable<void> AsyncEventBus::emit(EventTopic topic, Payload payload) {
  return emit(std::string(to_string(topic)), std::move(payload));
}

}  // namespace quavir_agent::events
