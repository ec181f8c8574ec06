#pragma once

#include <functional>
#include <map>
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

/// One registration of a handler on a topic. Dropping it, or calling unsubscribe(), removes the
/// registration (the earliest of that handler left on its topic), once; it may outlive the bus.
class [[nodiscard]] Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&& other) noexcept = default;
  Subscription& operator=(Subscription&& other) noexcept;
  ~Subscription();

  void unsubscribe();

 private:
  friend class AsyncEventBus;
  using Lists = std::map<std::string, std::vector<HandlerRef>, std::less<>>;
  Subscription(std::weak_ptr<Lists> lists, std::string topic, HandlerRef handler)
      : lists_(std::move(lists)), topic_(std::move(topic)), handler_(std::move(handler)) {}

  std::weak_ptr<Lists> lists_;
  std::string topic_;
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

  /// Registers `handler` for `topic` ("*" for every topic) for as long as the subscription lives.
  Subscription subscribe(std::string topic, HandlerRef handler);
  Subscription subscribe(std::string topic, EventHandler handler);

  /// Delivers `event` to its topic's handlers, then to the wildcard handlers, each group in
  /// subscription order, all running concurrently. Returns when every handler has finished, or
  /// fails with the first handler failure as soon as it happens (the others run on). Cancelling
  /// the publisher cancels the handlers still running.
  async::Awaitable<void> publish(AgentEvent event);

  /// Publishes a new event of `topic` with `payload`, stamped now.
  async::Awaitable<void> emit(std::string topic, Payload payload = {});
  async::Awaitable<void> emit(EventTopic topic, Payload payload = {});

 private:
  /// Topic → handlers in subscription order; a topic's list is never removed.
  std::shared_ptr<Subscription::Lists> subscribers_;
};

}  // namespace quavir_agent::events
