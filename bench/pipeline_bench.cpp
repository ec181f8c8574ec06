// Cost per event of the pipeline: the bus, the state machine, the payload text, and one
// occupancy change from the detection callback to the write recorded by the in-memory display.

#include <benchmark/benchmark.h>

#include "ble/client.hpp"
#include "ble/simulated.hpp"
#include "domain/state_machine.hpp"
#include "events/bus.hpp"
#include "orchestration/orchestrator.hpp"

namespace {

using namespace quavir_agent;

// Runs `body` as a coroutine on a fresh event loop until it ends.
template <class Body>
void on_loop(Body body) {
  asio::io_context context;
  asio::co_spawn(context, std::move(body), [](std::exception_ptr e) {
    if (e) {
      std::rethrow_exception(e);
    }
  });
  context.run();
}

void BM_BusPublishTopicAndWildcardHandler(benchmark::State& state) {
  on_loop([&state]() -> async::Awaitable<void> {
    events::AsyncEventBus bus;
    std::size_t seen = 0;
    auto handler = [&seen](const events::AgentEvent&) -> async::Pending {
      ++seen;
      return std::nullopt;
    };
    auto topic = bus.subscribe(events::EventTopic::DETECTION_UPDATED, handler);
    auto wildcard = bus.subscribe_all(handler);
    events::AgentEvent event{events::DetectionUpdated{{false, true, "macos:poll"}}};
    for (auto _ : state) {
      co_await bus.publish(event);
    }
    benchmark::DoNotOptimize(seen);
  }());
  state.counters["handlers"] = 2;
  state.SetItemsProcessed(state.iterations() * 2);  // items: handler calls
}
BENCHMARK(BM_BusPublishTopicAndWildcardHandler);

void BM_ApplySnapshot(benchmark::State& state) {
  domain::PresenceStateMachine machine;
  domain::HardwareSnapshot busy{false, true, "macos:poll"};
  domain::HardwareSnapshot free{false, false, "macos:poll"};
  bool flip = false;
  for (auto _ : state) {
    auto transition = machine.apply_snapshot((flip = !flip) ? busy : free);
    benchmark::DoNotOptimize(transition);
  }
}
BENCHMARK(BM_ApplySnapshot);

void BM_PayloadTextOfADetectionEvent(benchmark::State& state) {
  const events::AgentEvent event{events::DetectionUpdated{{false, true, "macos:poll"}}};
  for (auto _ : state) {
    auto text = events::format_payload(event.payload());
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_PayloadTextOfADetectionEvent);

// One snapshot that changes the occupancy: "detection.updated", the state machine,
// "occupancy.changed", the send task under the send lock, write_now, send_payload, the
// in-memory display's write and "ble.payload_sent".
void BM_SnapshotToRecordedWrite(benchmark::State& state) {
  on_loop([&state]() -> async::Awaitable<void> {
    events::AsyncEventBus bus;
    domain::PresenceStateMachine machine;
    auto display = std::make_shared<ble::InMemoryDisplay>("SIMULATED-DEVICE");
    config::BleSettings settings;
    settings.device_address = "SIMULATED-DEVICE";
    settings.characteristic_uuid = "0000feed-0000-1000-8000-00805f9b34fb";
    const auto executor = co_await asio::this_coro::executor;
    ble::BleClient link(executor, settings, bus, {display, nullptr});
    orchestration::AgentOrchestrator orchestrator(executor, bus, machine, link);
    std::size_t sent = 0;
    auto count_sent = [&sent](const events::AgentEvent&) -> async::Pending {
      ++sent;
      return std::nullopt;
    };
    auto subscription = bus.subscribe(events::EventTopic::BLE_PAYLOAD_SENT, count_sent);
    link.start_persistent_connection();  // the first write waits for the link

    const domain::HardwareSnapshot busy{false, true, "bench"};
    const domain::HardwareSnapshot free{false, false, "bench"};
    bool flip = false;
    for (auto _ : state) {
      co_await orchestrator.handle_snapshot((flip = !flip) ? busy : free);
      co_await orchestrator.wait_for_sends();
      if (display->writes().size() > 4096) {
        state.PauseTiming();
        display->forget_writes();
        state.ResumeTiming();
      }
    }
    if (sent != static_cast<std::size_t>(state.iterations())) {
      state.SkipWithError("a write was not delivered");
    }
    co_await orchestrator.close();
    co_await link.stop_persistent_connection();
  }());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SnapshotToRecordedWrite)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace
