#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "async/lock.hpp"
#include "async/pending.hpp"
#include "events/models.hpp"

namespace quavir_agent::events {

/// Receives one event; returns nothing when done, or pending work the publisher waits for.
using EventHandler = std::function<async::Pending(const AgentEvent&)>;

/// A subscribed handler. Its identity is the pointer: subscribing the same pointer twice
/// registers the same handler twice.
using HandlerRef = std::shared_ptr<const EventHandler>;

/// Removes one registration of the handler it was returned for (the earliest left on its topic).
using Unsubscribe = std::function<async::Awaitable<void>()>;

/// The in-process publish/subscribe bus of one agent run or simulation session.
///
/// Belongs to one event loop and is used from its thread only. The lock covers the subscriber
/// lists only, never the handlers, so a handler may subscribe, unsubscribe or publish.
class AsyncEventBus {
 public:
  AsyncEventBus() = default;
  AsyncEventBus(const AsyncEventBus&) = delete;
  AsyncEventBus& operator=(const AsyncEventBus&) = delete;

  /// Registers `handler` for `topic` ("*" for every topic). The bus must outlive the returned
  /// operation's use.
  async::Awaitable<Unsubscribe> subscribe(std::string topic, HandlerRef handler);
  async::Awaitable<Unsubscribe> subscribe(std::string topic, EventHandler handler);

  /// Delivers `event` to its topic's handlers, then to the wildcard handlers, each group in
  /// subscription order, all running concurrently. Returns when every handler has finished, or
  /// fails with the first handler failure as soon as it happens (the others run on). Cancelling
  /// the publisher cancels the handlers still running.
  async::Awaitable<void> publish(AgentEvent event);

  /// Publishes a new event of `topic` with `payload`, stamped now.
  async::Awaitable<void> emit(std::string topic, Payload payload = {});
  async::Awaitable<void> emit(EventTopic topic, Payload payload = {});

 private:
  async::Awaitable<void> _unsubscribe(std::string topic, HandlerRef handler);

  std::map<std::string, std::vector<HandlerRef>, std::less<>> _subscribers;
  async::Lock _lock;
};

}  // namespace quavir_agent::events
