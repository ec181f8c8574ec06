#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "async/asio.hpp"
#include "async/pending.hpp"

namespace quavir_agent::async {

/// A batch of handlers to run together. Kept alive by run_together until every handler has ended,
/// which may be after the caller has returned.
class HandlerBatch {
 public:
  virtual ~HandlerBatch() = default;
  virtual std::size_t size() const = 0;
  /// Calls handler `index`.
  virtual Pending start(std::size_t index) = 0;
};

/// Runs every handler of `batch` concurrently on the caller's executor, in batch order: each runs
/// up to its first wait before the next one starts.
///
/// Every handler runs to completion. The caller gets the first failure as soon as it happens, and
/// the failures that come later are discarded; with no failure it returns when the last handler
/// has finished. Cancelling the caller while it waits cancels the handlers still running.
Awaitable<void> run_together(std::shared_ptr<HandlerBatch> batch);

/// The same for a list of functions.
Awaitable<void> run_together(std::vector<std::function<Pending()>> handlers);

}  // namespace quavir_agent::async
