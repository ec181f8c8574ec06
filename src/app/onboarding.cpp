#include "app/onboarding.hpp"

#include <openssl/rand.h>

#include "async/clock.hpp"
#include "async/timing.hpp"
#include "cloud/api.hpp"
#include "log/logging.hpp"

namespace quavir_agent::app {
namespace {

constexpr int PAIR_CODE_LENGTH = 6;
constexpr double PAIR_POLL_S = 5.0;
constexpr double DISCOVERY_SCAN_S = 10.0;
const std::string RULE(50, '=');

log::Logger app_log() {
  return log::get_logger("app");
}

std::string device_page(const std::string& dashboard_url) {
  return dashboard_url + "/device";
}

}  // namespace

SecureRandom system_random() {
  return [](unsigned char* bytes, std::size_t size) {
    if (RAND_bytes(bytes, static_cast<int>(size)) != 1) {
      throw std::runtime_error("the system's secure random source failed");
    }
  };
}

std::string generate_pairing_code(const SecureRandom& random) {
  // 243 = 9 × 27: bytes from 243 up are drawn again, so that every character is equally likely.
  constexpr unsigned ALPHABET = PAIR_ALPHABET.size();
  constexpr unsigned LIMIT = 256 / ALPHABET * ALPHABET;
  std::string code;
  while (code.size() < PAIR_CODE_LENGTH) {
    unsigned char bytes[16];
    random(bytes, sizeof(bytes));
    for (unsigned char byte : bytes) {
      if (byte < LIMIT && code.size() < PAIR_CODE_LENGTH) {
        code += PAIR_ALPHABET[byte % ALPHABET];
      }
    }
  }
  return code;
}

async::Awaitable<bool> pair_with_portal(config::ApiSettings api, const config::SettingsStore& store,
                                        PairingPorts ports) {
  auto log = app_log();
  auto& out = *ports.out;
  const auto code = generate_pairing_code(ports.random);
  const auto session = ports.sessions({});

  cloud::HttpRequest registration{"POST",
                                  cloud::endpoint_url(api.url, cloud::PAIR_REGISTER_PATH),
                                  {},
                                  cloud::register_body(code)};
  std::optional<cloud::HttpAnswer> registered;
  if (const auto failure =
          co_await async::attempt(session->request(std::move(registration)), registered)) {
    log->warn("Could not reach API to register pairing code: {}", log::failure_message(failure));
    co_return false;
  }
  if (registered->status != 200 && registered->status != 201) {
    log->warn("Could not register pairing code (HTTP {})", registered->status);
    co_return false;
  }

  ports.open_browser(ports.dashboard_url + "/device?pair=" + code);
  out << '\n'
      << RULE << '\n'
      << "  QUAVIR — linking to your account…\n"
      << RULE << "\n\n"
      << "  A browser window has opened. Log in if needed.\n"
      << "  The agent will link automatically once you're logged in.\n\n"
      << "  Manual fallback code: " << code << "\n\n"
      << "  Waiting… (expires in 5 min)\n"
      << RULE << "\n\n"
      << std::flush;

  const double deadline = async::monotonic() + PAIR_TTL;
  const auto status_url = cloud::pair_status_url(api.url, code);
  while (async::monotonic() < deadline) {
    co_await async::sleep(PAIR_POLL_S);
    cloud::HttpRequest poll{"GET", status_url, {}, std::nullopt};
    std::optional<cloud::HttpAnswer> answer;
    if (co_await async::attempt(session->request(std::move(poll)), answer) ||
        answer->status != 200) {
      continue;
    }
    cloud::PairingStatus pairing;
    try {
      pairing = cloud::read_pairing_status(*answer);
    } catch (const cloud::UnreadableAnswer&) {
      continue;
    }
    if (pairing.status == "expired") {
      break;
    }
    if (pairing.status != "approved" || pairing.token.empty()) {
      continue;
    }
    auto settings = store.load();
    settings.api.token = pairing.token;
    try {
      store.save(settings);
    } catch (const std::exception& e) {
      // The user approved: say why the agent keeps waiting instead of failing silently.
      log->warn("Could not write the settings file {} to save the agent token ({}); trying again",
                store.path().string(), e.what());
      continue;
    }
    out << "\n✓ Agent linked successfully!\n\n" << std::flush;
    co_return true;
  }
  out << "\n  Code expired. Restart the agent to try again.\n\n" << std::flush;
  co_return false;
}

async::Awaitable<std::optional<config::BleSettings>> fetch_remote_ble_config(
    config::ApiSettings api, orchestration::SessionFactory sessions) {
  const auto session = sessions({{std::string(cloud::AGENT_KEY_HEADER), api.token}});
  cloud::HttpRequest request{
      "GET", cloud::endpoint_url(api.url, cloud::CONFIG_PATH), {}, std::nullopt};
  std::optional<cloud::HttpAnswer> answer;
  auto failure = co_await async::attempt(session->request(std::move(request)), answer);
  std::optional<config::BleSettings> settings;
  if (!failure) {
    try {
      settings = cloud::read_remote_ble_settings(*answer);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) {
    app_log()->debug("Could not fetch remote BLE config: {}", log::failure_message(failure));
    co_return std::nullopt;
  }
  co_return settings;
}

async::Awaitable<std::optional<config::BleSettings>> auto_discover_ble(ble::BleCentral& central,
                                                                       TrayHandle* tray,
                                                                       std::string dashboard_url) {
  auto log = app_log();
  log->info("No BLE config found — scanning for QUAVIR display (10 s)…");
  if (tray) {
    tray->set_payload(std::string(STATUS_PREFIX) + "Scanning…");
  }
  std::optional<std::vector<ble::DiscoveredDevice>> devices;
  std::optional<std::string> service(QUAVIR_SERVICE_UUID);
  if (const auto failure =
          co_await async::attempt(central.scan(DISCOVERY_SCAN_S, std::move(service)), devices)) {
    log->warn("BLE scan failed: {}", log::failure_message(failure));
    co_return std::nullopt;
  }
  if (devices->empty()) {
    log->info("No QUAVIR display found nearby. Configure the BLE address in the dashboard: {}",
              device_page(dashboard_url));
    if (tray) {
      tray->set_payload(std::string(STATUS_PREFIX) + "No display found");
    }
    co_return std::nullopt;
  }
  if (devices->size() > 1) {
    std::string addresses;
    for (const auto& device : *devices) {
      addresses += (addresses.empty() ? "" : ", ") + device.address;
    }
    log->warn("Multiple QUAVIR displays found ({}). Select one in the dashboard: {}", addresses,
              device_page(dashboard_url));
    if (tray) {
      tray->set_payload(std::string(STATUS_PREFIX) + "Select display");
    }
    co_return std::nullopt;
  }
  const auto& device = devices->front();
  const bool named = device.name && !device.name->empty();
  log->info("QUAVIR display found: {} ({}). Configuring automatically.",
            named ? *device.name : "unnamed", device.address);
  config::BleSettings settings;
  settings.device_address = device.address;
  settings.characteristic_uuid = std::string(QUAVIR_CHAR_UUID);
  co_return settings;
}

}  // namespace quavir_agent::app
