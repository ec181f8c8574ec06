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

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    unsubscribe();
    lists_ = std::move(other.lists_);
    topic_ = std::move(other.topic_);
    handler_ = std::move(other.handler_);
  }
  return *this;
}

Subscription::~Subscription() {
  unsubscribe();
}

void Subscription::unsubscribe() {
  auto handler = std::move(handler_);
  auto lists = lists_.lock();
  lists_.reset();
  if (!handler || !lists) {
    return;
  }
  if (auto it = lists->find(topic_); it != lists->end()) {
    auto& handlers = it->second;
    if (auto pos = std::find(handlers.begin(), handlers.end(), handler); pos != handlers.end()) {
      handlers.erase(pos);
    }
  }
}

AsyncEventBus::AsyncEventBus() : subscribers_(std::make_shared<Subscription::Lists>()) {}

Subscription AsyncEventBus::subscribe(std::string topic, HandlerRef handler) {
  (*subscribers_)[topic].push_back(handler);
  return Subscription(subscribers_, std::move(topic), std::move(handler));
}

Subscription AsyncEventBus::subscribe(std::string topic, EventHandler handler) {
  return subscribe(std::move(topic), std::make_shared<const EventHandler>(std::move(handler)));
}

async::Awaitable<void> AsyncEventBus::publish(AgentEvent event) {
  std::vector<HandlerRef> handlers;
  if (auto it = subscribers_->find(event.topic); it != subscribers_->end()) {
    handlers = it->second;
  }
  if (auto it = subscribers_->find(WILDCARD_TOPIC); it != subscribers_->end()) {
    handlers.insert(handlers.end(), it->second.begin(), it->second.end());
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
