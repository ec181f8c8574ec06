// Seven days of an agent's life on virtual time, with faults from a seeded schedule: the cloud
// answering late, wrongly, with errors or rejections, the display refusing writes, going out of
// range and dropping its link, the hardware coming and going, the computer sleeping for hours.
// Every hour ends with a calm spell, after which the display must show what the combined state
// calls for. Throughout: the cloud poll never waits longer than its ceiling, and nothing
// accumulates.

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <random>

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/ostream_sink.h>

#include "app/agent.hpp"
#include "async/event.hpp"
#include "ble/protocol.hpp"
#include "ble/simulated.hpp"
#include "config/store.hpp"
#include "log/logging.hpp"
#include "recording_tray.hpp"
#include "scripted_cloud.hpp"
#include "temp_dir.hpp"
#include "virtual_loop.hpp"

// Every allocation of this program is counted, so that a leak of any size shows as growth.
namespace {
std::atomic<long long> outstanding_allocations{0};

void* counted_allocation(std::size_t size, std::size_t alignment) {
  void* p = alignment > alignof(std::max_align_t)
                ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                : std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  ++outstanding_allocations;
  return p;
}
void counted_free(void* p) noexcept {
  if (p != nullptr) {
    --outstanding_allocations;
    std::free(p);
  }
}
}  // namespace

// Every form of new and delete goes through the two functions above, so that each allocation is
// counted once and released the way it was made (the sanitizers check that).
void* operator new(std::size_t size) {
  return counted_allocation(size, 0);
}
void* operator new[](std::size_t size) {
  return counted_allocation(size, 0);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return counted_allocation(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return counted_allocation(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted_allocation(size, 0);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return operator new(size, std::nothrow);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return counted_allocation(size, static_cast<std::size_t>(alignment));
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return operator new(size, alignment, std::nothrow);
}
void operator delete(void* p) noexcept {
  counted_free(p);
}
void operator delete[](void* p) noexcept {
  counted_free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  counted_free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  counted_free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  counted_free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  counted_free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  counted_free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  counted_free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  counted_free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  counted_free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  counted_free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  counted_free(p);
}

namespace quavir_agent::app {
namespace {

using Reply = testing::ScriptedCloud::Reply;

constexpr double HOUR = 3600.0;
constexpr int DAYS = 7;
constexpr double CALM = 20 * 60.0;  // the last 20 minutes of every hour
// The poll's longest wait: the 300 s back-off ceiling, plus the slowest reply of the schedule.
constexpr double LONGEST_POLL_GAP = 300.0 + 30.0 + 1.0;
constexpr double DISPLAY_HEARTBEAT = 300.0;

// Hands over whatever the test sets, at once, until stopped.
class SoakDetector final : public detection::HardwareDetector {
 public:
  void set(bool camera, bool microphone) {
    snapshot_.camera_in_use = camera;
    snapshot_.microphone_in_use = microphone;
    wake_.set();
  }
  bool busy() const { return snapshot_.any_in_use(); }

  async::Awaitable<void> start(detection::DetectionCallback callback) override {
    while (!stopped_) {
      wake_.clear();
      snapshot_.source = "soak";
      if (auto pending = callback(snapshot_)) {
        co_await std::move(*pending);
      }
      if (!wake_.is_set()) {
        co_await wake_.wait();
      }
    }
  }
  async::Awaitable<void> stop() override {
    stopped_ = true;
    wake_.set();
    co_return;
  }

 private:
  domain::HardwareSnapshot snapshot_;
  async::Event wake_;
  bool stopped_ = false;
};

// The cloud statuses a calm spell may hold, and what the display shows for each while the
// hardware is free.
struct CloudStatus {
  const char* body;
  const char* shown;
};
constexpr CloudStatus CALM_STATUSES[] = {
    {R"({"busy": false, "upcoming": false})", "FREE"},
    {R"({"busy": true, "upcoming": false, "payload": "In a meeting"})", "In a meeting"},
    {R"({"busy": false, "upcoming": true, "payload": "UPCOMING in 5 min"})", "UPCOMING in 5 min"},
};

class Soak {
 public:
  explicit Soak(unsigned seed) : random_(seed) {}

  // A reply of the chaos: mostly good, often not.
  Reply chaos_reply() {
    const int roll = pick(100);
    if (roll < 40) {
      return {200, CALM_STATUSES[pick(3)].body};
    }
    if (roll < 55) {
      return {500 + pick(4), "upstream trouble"};
    }
    if (roll < 70) {
      // Every form of Retry-After: seconds, zero, a date, garbage, absurdly large, none.
      static const char* forms[] = {
          "5", "0", "Wed, 21 Oct 2026 07:28:00 GMT", "abc", "99999999999999", ""};
      Reply reply{401, R"({"error": "unauthorised"})"};
      if (const char* form = forms[pick(6)]; *form != '\0') {
        reply.headers.emplace_back("Retry-After", form);
      }
      return reply;
    }
    if (roll < 80) {
      return {200, pick(2) ? "<html>Bad gateway</html>" : R"({"busy": "yes", "payload": 7})"};
    }
    if (roll < 90) {
      Reply late;
      late.failure = "timed out";
      late.delay = 10.0 + pick(21);  // a session's own deadline, at most 30 s
      return late;
    }
    Reply reset;
    reset.failure = "connection reset by peer";
    return reset;
  }

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

 private:
  std::mt19937 random_;
};

TEST(AgentSoak, SevenDaysOfFaultsOnVirtualTime) {
  const char* seed_text = std::getenv("QUAVIR_SOAK_SEED");
  const unsigned seed =
      seed_text ? static_cast<unsigned>(std::strtoul(seed_text, nullptr, 10)) : 20261215U;
  SCOPED_TRACE("QUAVIR_SOAK_SEED=" + std::to_string(seed));
  // QUAVIR_SOAK_DAYS sets another length (the allocation check needs two days at least).
  const char* days_text = std::getenv("QUAVIR_SOAK_DAYS");
  const int days = days_text ? std::max(2, std::atoi(days_text)) : DAYS;
  // QUAVIR_SOAK_LOG=<file> keeps the agent's log, to see what happened before a failure.
  if (const char* log_file = std::getenv("QUAVIR_SOAK_LOG")) {
    static std::ofstream file(log_file, std::ios::trunc);
    // Each line flushed: the file is for a run that may not end well.
    log::configure_logging(log::Level::debug,
                           std::make_shared<spdlog::sinks::ostream_sink_mt>(file, true));
  } else {
    log::configure_logging(log::Level::debug, std::make_shared<spdlog::sinks::null_sink_mt>());
  }

  testing::TempDir dir;
  config::AppSettings settings;
  settings.api.token = "soak-token";
  settings.ble.device_address = "C0:FF:EE:00:00:01";
  config::SettingsStore(dir / "config.json").save(settings);

  testing::ScriptedCloud cloud;
  Soak soak(seed);
  bool calm = false;
  std::size_t calm_status = 0;
  cloud.respond("/agent/live-status", [&]() -> Reply {
    return calm ? Reply{200, CALM_STATUSES[calm_status].body} : soak.chaos_reply();
  });
  cloud.respond("/agent/presence",
                [&]() -> Reply { return calm ? Reply{201} : soak.chaos_reply(); });
  cloud.respond("/agent/battery",
                [&]() -> Reply { return calm ? Reply{200} : soak.chaos_reply(); });

  auto display = std::make_shared<ble::InMemoryDisplay>("C0:FF:EE:00:00:01");
  // A real display takes its time: a connection a second or so, a write some milliseconds.
  display->set_delay(ble::DisplayCall::connect, async::Seconds(1.2));
  display->set_delay(ble::DisplayCall::write, async::Seconds(0.03));
  SoakDetector* detector = nullptr;
  AgentEnvironment env;
  env.build_detector = [&detector](const config::RuntimeSettings&) {
    auto made = std::make_unique<SoakDetector>();
    detector = made.get();
    return made;
  };
  env.cloud_session = [&cloud](async::Executor, cloud::Headers headers) {
    return cloud.factory()(std::move(headers));
  };
  env.ble_platform.central = display;
  testing::RecordingTray tray;
  // Last, so that it goes first: the agent's coroutines end with it, while what they use lives.
  testing::VirtualLoop loop;
  RunOptions options;
  options.config_path = dir / "config.json";
  std::optional<int> status;
  loop.spawn([](RunOptions o, testing::RecordingTray& t, AgentEnvironment e,
                std::optional<int>& out) -> async::Awaitable<void> {
    out = co_await run(std::move(o), &t, std::move(e));
  }(options, tray, env, status));
  loop.advance(1.0);
  ASSERT_NE(detector, nullptr);

  double last_poll = loop.now();
  double longest_gap = 0.0;
  long long calm_checks = 0;
  long long faults = 0;
  int sleeps = 0;
  std::optional<long long> allocations_after_day_one;
  long long most_allocations_later = 0;
  // Takes in what the cloud and the display recorded, then lets go of it.
  auto digest = [&] {
    for (const auto& request : cloud.requests) {
      if (request.url.find("/agent/live-status") != std::string::npos) {
        longest_gap = std::max(longest_gap, request.at - last_poll);
        last_poll = request.at;
      }
    }
    cloud.requests.clear();
    cloud.requests.shrink_to_fit();
    display->forget_history();
    tray.statuses.clear();
    tray.statuses.shrink_to_fit();
    tray.reasons.clear();
    tray.reasons.shrink_to_fit();
  };

  for (int hour = 0; hour < days * 24; ++hour) {
    // Chaos: every minute the display and the hardware may change their ways.
    calm = false;
    for (double minute = 0; minute < (HOUR - CALM) / 60.0; ++minute) {
      // Now and then the computer sleeps for hours: the link goes with the radio, and the clock
      // (which counts sleep) jumps at the wake.
      if (soak.pick(600) == 0) {
        digest();
        display->drop_link();
        loop.jump(HOUR * (1 + soak.pick(8)));
        last_poll = loop.now();
        ++sleeps;
      }
      switch (soak.pick(8)) {
        case 0:
          display->drop_link();
          ++faults;
          break;
        case 1:
          display->reachable = !display->reachable;
          ++faults;
          break;
        case 2: {
          // One write in `every` fails, for the rest of the chaos or until lifted.
          const int every = 5 + soak.pick(20);
          display->write_fault =
              [every, n = 0](
                  const ble::InMemoryDisplay::TimedWrite&) mutable -> std::optional<std::string> {
            return ++n % every == 0 ? std::optional<std::string>("GATT error 0x0e") : std::nullopt;
          };
          ++faults;
          break;
        }
        case 3:
          display->write_fault = nullptr;
          break;
        default:
          detector->set(soak.pick(4) == 0, soak.pick(3) == 0);
      }
      loop.advance(60.0);
      digest();
    }
    // Calm: a steady cloud, a display in range that takes every write, a steady hardware.
    calm = true;
    calm_status = static_cast<std::size_t>(soak.pick(3));
    display->reachable = true;
    display->write_fault = nullptr;
    detector->set(false, soak.pick(4) == 0);
    loop.advance(CALM);

    const std::string expected = detector->busy() ? "BUSY" : CALM_STATUSES[calm_status].shown;
    // The last write is at most a heartbeat old and shows the combined state.
    const auto& writes = display->writes();
    ASSERT_FALSE(writes.empty()) << "no write in the calm spell of hour " << hour;
    EXPECT_EQ(std::string(writes.back().data.begin(), writes.back().data.end()), expected)
        << "hour " << hour;
    EXPECT_LE(loop.now() - testing::seconds_of(writes.back().at), DISPLAY_HEARTBEAT + 1.0)
        << "hour " << hour;
    ++calm_checks;
    digest();
    if (hour % 24 == 23) {
      const auto now_outstanding = outstanding_allocations.load();
      if (!allocations_after_day_one) {
        allocations_after_day_one = now_outstanding;
      } else {
        most_allocations_later = std::max(most_allocations_later, now_outstanding);
      }
    }
  }
  EXPECT_LE(longest_gap, LONGEST_POLL_GAP);
  ASSERT_TRUE(allocations_after_day_one);
  // Nothing accumulates: at the end of every later day no more allocations are outstanding than
  // after the first, give or take the few that the moment of the count catches in flight.
  EXPECT_LT(most_allocations_later - *allocations_after_day_one, 150)
      << "after day one " << *allocations_after_day_one << ", at most " << most_allocations_later
      << " at the end of a later day";

  ASSERT_TRUE(tray.quit);
  tray.quit();
  loop.run_until([&] { return status.has_value(); }, 60.0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(cloud.sessions_open, 0);
  std::printf(
      "soak: %d days, %lld faults on the display, %d sleeps, %lld calm checks, longest poll gap "
      "%.0f s, allocations outstanding %lld after day one, at most %lld at the end of a later "
      "day\n",
      days, faults, sleeps, calm_checks, longest_gap, *allocations_after_day_one,
      most_allocations_later);
  log::configure_logging(log::Level::info);
}

}  // namespace
}  // namespace quavir_agent::app
