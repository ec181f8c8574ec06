#pragma once

// Internal to the async layer: a first-come, first-served queue of suspended waiters, each of which
// is completed exactly once, either by the queue's owner or by the cancellation of its own wait.

#include <list>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace quavir_agent::async::detail {

template <class... Args>
class WaiterQueue {
 public:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, Args...)>;

  WaiterQueue() = default;
  WaiterQueue(const WaiterQueue&) = delete;
  WaiterQueue& operator=(const WaiterQueue&) = delete;

  /// Waiters still queued when the owner goes away are completed with operation_aborted.
  ~WaiterQueue() {
    while (!empty()) {
      complete_front(boost::asio::error::operation_aborted, Args{}...);
    }
  }

  bool empty() const { return entries_.empty(); }

  /// Queues a waiter. A cancellation of its wait (any type) removes it from the queue and completes
  /// it with operation_aborted and default-made arguments.
  template <class CompletionHandler>
  void push(CompletionHandler&& handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
    // The list's nodes never move, and an entry is only ever move-constructed from, never
    // move-assigned (move-assigning any_completion_handler recurses in Boost 1.81).
    auto it = entries_.emplace(entries_.end(), Handler(std::forward<CompletionHandler>(handler)),
                               std::move(ex), slot);
    if (slot.is_connected()) {
      // Completing clears the slot, which destroys this function object while it runs: it reads
      // its captures into locals first and touches nothing of itself afterwards.
      slot.assign([this, it](boost::asio::cancellation_type type) {
        auto* queue = this;
        auto pos = it;
        if (type != boost::asio::cancellation_type::none) {
          queue->complete(pos, boost::asio::error::operation_aborted, Args{}...);
        }
      });
    }
  }

  /// Completes the oldest waiter; the queue must not be empty.
  void complete_front(boost::system::error_code ec, Args... args) {
    complete(entries_.begin(), ec, std::move(args)...);
  }

  /// Completes every waiter queued now, oldest first.
  void complete_all(boost::system::error_code ec) {
    while (!empty()) {
      complete_front(ec, Args{}...);
    }
  }

 private:
  struct Entry {
    Entry(Handler h, boost::asio::any_io_executor e, boost::asio::cancellation_slot s)
        : handler(std::move(h)), executor(std::move(e)), slot(s) {}
    Handler handler;
    boost::asio::any_io_executor executor;  // the waiter's own, where it resumes
    boost::asio::cancellation_slot slot;
  };

  void complete(typename std::list<Entry>::iterator it, boost::system::error_code ec,
                Args... args) {
    Entry entry(std::move(it->handler), std::move(it->executor), it->slot);
    entries_.erase(it);
    finish(std::move(entry), ec, std::move(args)...);
  }

  // The waiter resumes through its own executor, never inside the caller's stack.
  static void finish(Entry&& entry, boost::system::error_code ec, Args... args) {
    if (entry.slot.is_connected()) {
      entry.slot.clear();
    }
    boost::asio::post(entry.executor,
                      boost::asio::append(std::move(entry.handler), ec, std::move(args)...));
  }

  std::list<Entry> entries_;
};

}  // namespace quavir_agent::async::detail
