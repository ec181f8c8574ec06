#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "async/pending.hpp"
#include "events/models.hpp"

namespace quavir_agent::events {

/// Receives one event; returns nothing when done, or pending work the publisher waits for.
using EventHandler = std::function<async::Pending(const AgentEvent&)>;

/// A subscribed handler. Its identity is the pointer: subscribing the same pointer twice
/// registers the same handler twice.
using HandlerRef = std::shared_ptr<const EventHandler>;

/// One registration of a handler on a topic (or on every topic). Dropping it, or calling
/// unsubscribe(), removes the registration (the earliest of that handler left on its topic), once;
/// it may outlive the bus.
class [[nodiscard]] Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&& other) noexcept = default;
  Subscription& operator=(Subscription&& other) noexcept;
  ~Subscription();

  void unsubscribe();

 private:
  friend class AsyncEventBus;
  /// The handlers of each topic in subscription order, then those of every topic.
  using Lists = std::array<std::vector<HandlerRef>, TOPIC_COUNT + 1>;
  Subscription(std::weak_ptr<Lists> lists, std::size_t list, HandlerRef handler)
      : lists_(std::move(lists)), list_(list), handler_(std::move(handler)) {}

  std::weak_ptr<Lists> lists_;
  std::size_t list_ = 0;
  HandlerRef handler_;
};

/// The in-process publish/subscribe bus of one agent run or simulation session.
///
/// Belongs to one event loop and is used from its thread only. Subscribing never waits; a
/// publication works on its own copy of the subscriber lists, so a handler may subscribe,
/// unsubscribe or publish, and the change takes effect from the next publication.
class AsyncEventBus {
 public:
  AsyncEventBus();
  AsyncEventBus(const AsyncEventBus&) = delete;
  AsyncEventBus& operator=(const AsyncEventBus&) = delete;

  /// Registers `handler` for `topic` for as long as the subscription lives.
  Subscription subscribe(EventTopic topic, HandlerRef handler);
  Subscription subscribe(EventTopic topic, EventHandler handler);
  /// Registers `handler` for every topic.
  Subscription subscribe_all(HandlerRef handler);
  Subscription subscribe_all(EventHandler handler);

  /// Registers `handler` for the events of `Record`, which it receives as that record.
  template <class Record>
  Subscription on(std::function<async::Pending(const Record&)> handler) {
    return subscribe(Record::TOPIC, [handler = std::move(handler)](const AgentEvent& event) {
      return handler(std::get<Record>(event.data));
    });
  }

  /// Delivers `event` to its topic's handlers, then to the wildcard handlers, each group in
  /// subscription order, all running concurrently. Returns when every handler has finished, or
  /// fails with the first handler failure as soon as it happens (the others run on). Cancelling
  /// the publisher cancels the handlers still running.
  async::Awaitable<void> publish(AgentEvent event);

  /// Publishes a new event of `record`, stamped now. The record is made before the `co_await`
  /// expression, never braced inside it (g++ 12, see async/asio.hpp):
  ///   events::EventData connected = events::BleConnected{address};
  ///   co_await bus.emit(std::move(connected));
  async::Awaitable<void> emit(EventData record);

 private:
  Subscription _subscribe(std::size_t list, HandlerRef handler);

  std::shared_ptr<Subscription::Lists> subscribers_;
};

}  // namespace quavir_agent::events
