/*
 * Keeps one list of handlers per topic plus a last one for handlers of every topic, and delivers
 * an event by copying the two lists that apply and running the copy as one batch. The bus owns the
 * lists and a Subscription refers to them weakly, so dropping one after the bus is gone does
 * nothing. Nothing here locks.
 */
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
  // The handler gets a reference into this object, so the batch must outlive pending work that
  // still reads the event.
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
    list_ = other.list_;
    handler_ = std::move(other.handler_);
  }
  return *this;
}

Subscription::~Subscription() {
  unsubscribe();
}

void Subscription::unsubscribe() {
  // Emptying both members first makes a second call a no-op. The local also keeps the handler
  // alive through the erase, so what it captured is not destroyed while the vector is being
  // changed.
  auto handler = std::move(handler_);
  auto lists = lists_.lock();
  lists_.reset();
  if (!handler || !lists) {
    return;
  }
  auto& handlers = (*lists)[list_];
  if (auto pos = std::find(handlers.begin(), handlers.end(), handler); pos != handlers.end()) {
    handlers.erase(pos);
  }
}

AsyncEventBus::AsyncEventBus() : subscribers_(std::make_shared<Subscription::Lists>()) {}

Subscription AsyncEventBus::_subscribe(std::size_t list, HandlerRef handler) {
  (*subscribers_)[list].push_back(handler);
  return Subscription(subscribers_, list, std::move(handler));
}

Subscription AsyncEventBus::subscribe(EventTopic topic, HandlerRef handler) {
  return _subscribe(static_cast<std::size_t>(topic), std::move(handler));
}

Subscription AsyncEventBus::subscribe(EventTopic topic, EventHandler handler) {
  return subscribe(topic, std::make_shared<const EventHandler>(std::move(handler)));
}

Subscription AsyncEventBus::subscribe_all(HandlerRef handler) {
  // Topics use slots 0 to 10; slot 11 holds the handlers of every topic.
  return _subscribe(TOPIC_COUNT, std::move(handler));
}

Subscription AsyncEventBus::subscribe_all(EventHandler handler) {
  return subscribe_all(std::make_shared<const EventHandler>(std::move(handler)));
}

async::Awaitable<void> AsyncEventBus::publish(AgentEvent event) {
  const auto& topic = (*subscribers_)[static_cast<std::size_t>(event.topic())];
  const auto& every = (*subscribers_)[TOPIC_COUNT];
  if (topic.empty() && every.empty()) {
    co_return;
  }
  std::vector<HandlerRef> handlers;
  handlers.reserve(topic.size() + every.size());
  // With two topic handlers and one wildcard the copy holds three, the wildcard last.
  handlers.insert(handlers.end(), topic.begin(), topic.end());
  handlers.insert(handlers.end(), every.begin(), every.end());
  auto publication = std::make_shared<Publication>(std::move(handlers), std::move(event));
  co_await async::run_together(std::move(publication));
}

async::Awaitable<void> AsyncEventBus::emit(EventData record) {
  // The time is taken when emit is called, not when the result is awaited.
  return publish(AgentEvent{std::move(record), std::chrono::system_clock::now()});
}

}  // namespace quavir_agent::events
