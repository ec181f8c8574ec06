// The cloud link's cost: one live-status poll on a kept-alive TLS connection, and a minute of the
// four cloud loops at their default intervals, both against the loopback cloud (a child process,
// whose CPU is not counted).

#include <ctime>

#include <benchmark/benchmark.h>

#include "ble/client.hpp"
#include "ble/simulated.hpp"
#include "cloud/https_session.hpp"
#include "loopback_cloud.hpp"
#include "orchestration/cloud_loops.hpp"
#include "run_loop.hpp"

namespace {

using namespace quavir_agent;
namespace json = boost::json;

// The CPU time of this process, as the scheduler accounts it (not sampled at clock ticks).
double process_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

struct Peers {
  testing::TestAuthority authority;
  std::pair<std::filesystem::path, std::filesystem::path> identity =
      authority.server_for("localhost");
  testing::LoopbackCloud cloud{{false, identity.first, identity.second, 600.0}};

  Peers() {
    auto ok = [](int status, const char* body) {
      return json::array{json::object{{"status", status}, {"body", body}}};
    };
    cloud.script({{"/api/v1/agent/live-status", ok(200, R"({"busy": false})")},
                  {"/api/v1/agent/presence", ok(201, "")},
                  {"/api/v1/agent/battery", ok(200, "")}});
  }
};

using bench::run;

async::Awaitable<void> poll(cloud::HttpSession& session, std::string url) {
  cloud::HttpRequest request{"GET", std::move(url), {}, std::nullopt};
  const auto answer = co_await session.request(std::move(request));
  benchmark::DoNotOptimize(cloud::read_live_status(answer));
}

void BM_LiveStatusPollOnAKeptAliveConnection(benchmark::State& state) {
  Peers peers;
  asio::io_context loop;
  cloud::HttpsSession session(loop.get_executor(), {{"x-agent-key", "token"}},
                              {peers.authority.certificate()});
  const auto url = cloud::endpoint_url(peers.cloud.base_url(), cloud::LIVE_STATUS_PATH);
  run(loop, poll(session, url));  // connection and TLS handshake outside the measure
  for (auto _ : state) {
    run(loop, poll(session, url));
  }
  if (peers.cloud.connections() != 1) {
    state.SkipWithError("the connection was not kept alive");
  }
}
BENCHMARK(BM_LiveStatusPollOnAKeptAliveConnection)->MeasureProcessCPUTime()->Iterations(2000);

struct Idle final : orchestration::CombinedState {
  void push_combined_state(std::optional<domain::LiveStatus>) override {}
  void record_live_status(domain::LiveStatus) override {}
  bool send_pending() const noexcept override { return false; }
  bool last_hw_busy() const noexcept override { return false; }
};

void BM_CloudLoopsIdleForAMinute(benchmark::State& state) {
  Peers peers;
  asio::io_context loop;
  events::AsyncEventBus bus;
  config::BleSettings ble;  // no display: the battery turns make no request
  ble::BleClient link(loop.get_executor(), ble, bus);
  config::ApiSettings api;
  api.url = peers.cloud.base_url();
  api.token = "token";
  Idle idle;
  const auto authority = peers.authority.certificate();
  orchestration::CloudLoops loops(
      loop.get_executor(), api, idle, link, bus, [&](cloud::Headers headers) {
        return std::make_unique<cloud::HttpsSession>(loop.get_executor(), std::move(headers),
                                                     cloud::TlsTrust{authority});
      });
  for (auto _ : state) {
    // The sessions connect in the first seconds; the minute measured is the steady state.
    loops.start_api_polling();
    loop.restart();
    loop.run_for(std::chrono::seconds(3));
    const double before = process_cpu_seconds();
    loop.run_for(std::chrono::seconds(60));
    state.counters["cpu_ms_per_minute"] = (process_cpu_seconds() - before) * 1000.0;
    run(loop, loops.stop_api_polling());
  }
  state.counters["requests"] = static_cast<double>(peers.cloud.requests().size());
  state.counters["connections"] = peers.cloud.connections();
}
BENCHMARK(BM_CloudLoopsIdleForAMinute)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
