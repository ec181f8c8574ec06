#include "loopback_cloud.hpp"

#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/beast/core/detail/base64.hpp>

#include "platform/process_runner.hpp"

namespace quavir_agent::testing {
namespace {

void run_tool(const std::vector<std::string>& argv) {
  platform::SystemProcessRunner finder;
  const auto program = finder.find_program(argv[0]);
  if (!program) {
    throw std::runtime_error(argv[0] + " is not installed (scripts/setup.sh installs it)");
  }
  const auto result = platform::run_process_blocking(*program, argv, {true, async::Seconds(60.0)});
  if (result.exit_status != 0) {
    throw std::runtime_error(argv[0] + " failed: " + result.error_output);
  }
}

// A peer's record: one JSON object a line.
std::vector<boost::json::object> read_records(const std::filesystem::path& path) {
  std::vector<boost::json::object> out;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) {
    out.push_back(boost::json::parse(line).as_object());
  }
  return out;
}

}  // namespace

TestAuthority::TestAuthority() {
  run_tool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", (dir_ / "ca.key").string(), "-out", (dir_ / "ca.pem").string(),
            "-days", "2", "-subj", "/CN=QUAVIR test authority"});
}

std::pair<std::filesystem::path, std::filesystem::path> TestAuthority::server_for(
    const std::string& host) {
  const auto key = dir_ / (host + ".key");
  const auto request = dir_ / (host + ".csr");
  const auto signed_certificate = dir_ / (host + ".pem");
  const auto extensions = dir_ / (host + ".ext");
  const bool address = host.find_first_not_of("0123456789.:abcdef") == std::string::npos &&
                       host.find_first_of(".:") != std::string::npos;
  write_file(extensions, "subjectAltName=" + std::string(address ? "IP:" : "DNS:") + host + "\n");
  run_tool({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", key.string(), "-out", request.string(), "-subj", "/CN=" + host});
  run_tool({"openssl", "x509", "-req", "-in", request.string(), "-CA", certificate().string(),
            "-CAkey", (dir_ / "ca.key").string(), "-CAcreateserial", "-out",
            signed_certificate.string(), "-days", "2", "-extfile", extensions.string()});
  return {signed_certificate, key};
}

LoopbackCloud::LoopbackCloud(Options options) : plain_(options.plain) {
  write_file(dir_ / "script.json", "{}");
  write_file(dir_ / "record.jsonl", "");
  std::vector<std::string> argv{"python3",      QUAVIR_LOOPBACK_CLOUD,
                                "--script",     (dir_ / "script.json").string(),
                                "--record",     (dir_ / "record.jsonl").string(),
                                "--idle-close", std::to_string(options.idle_close_seconds),
                                "--host",       options.host};
  if (options.plain) {
    argv.push_back("--plain");
  } else {
    argv.insert(argv.end(),
                {"--cert", options.certificate.string(), "--key", options.key.string()});
  }
  process_ = std::make_unique<ChildProcess>(std::move(argv));
  const auto& line = process_->line();
  if (!line.starts_with("PORT ")) {
    throw std::runtime_error("the loopback cloud did not start: " + line);
  }
  port_ = std::stoi(line.substr(5));
}

LoopbackCloud::~LoopbackCloud() = default;

std::string LoopbackCloud::base_url(const std::string& host) const {
  return std::string(plain_ ? "http://" : "https://") + host + ":" + std::to_string(port_) +
         "/api/v1";
}

void LoopbackCloud::script(const boost::json::object& script) {
  const auto temporary = dir_ / "script.json.new";
  write_file(temporary, boost::json::serialize(script));
  std::filesystem::rename(temporary, dir_ / "script.json");
}

std::vector<boost::json::object> LoopbackCloud::records() const {
  return read_records(dir_ / "record.jsonl");
}

std::vector<boost::json::object> LoopbackCloud::requests() const {
  std::vector<boost::json::object> out;
  for (auto& r : records()) {
    if (r.contains("method")) {
      out.push_back(std::move(r));
    }
  }
  return out;
}

int LoopbackCloud::connections() const {
  int n = 0;
  for (const auto& r : records()) {
    n += r.contains("opened") ? 1 : 0;
  }
  return n;
}

std::map<std::string, int> LoopbackCloud::faults() const {
  std::map<std::string, int> out;
  for (const auto& r : records()) {
    if (const auto* kind = r.if_contains("fault")) {
      ++out[std::string(kind->as_string())];
    }
  }
  return out;
}

}  // namespace quavir_agent::testing

namespace quavir_agent::testing {

ConnectProxy::ConnectProxy() {
  write_file(dir_ / "script.json", "{}");
  write_file(dir_ / "record.jsonl", "");
  start();
}

ConnectProxy::~ConnectProxy() = default;

void ConnectProxy::start() {
  std::vector<std::string> argv{"python3",  QUAVIR_CONNECT_PROXY,
                                "--script", (dir_ / "script.json").string(),
                                "--record", (dir_ / "record.jsonl").string()};
  if (port_ != 0) {
    argv.insert(argv.end(), {"--port", std::to_string(port_)});
  }
  process_ = std::make_unique<ChildProcess>(std::move(argv));
  const auto& line = process_->line();
  if (!line.starts_with("PORT ")) {
    throw std::runtime_error("the CONNECT proxy did not start: " + line);
  }
  port_ = std::stoi(line.substr(5));
}

std::string ConnectProxy::url(const std::string& credentials) const {
  return "http://" + (credentials.empty() ? std::string() : credentials + "@") +
         "127.0.0.1:" + std::to_string(port_);
}

void ConnectProxy::script(const boost::json::object& script) {
  const auto temporary = dir_ / "script.json.new";
  write_file(temporary, boost::json::serialize(script));
  std::filesystem::rename(temporary, dir_ / "script.json");
}

void ConnectProxy::kill() {
  process_.reset();
}

void ConnectProxy::restart() {
  kill();
  start();
}

std::vector<boost::json::object> ConnectProxy::records() const {
  return read_records(dir_ / "record.jsonl");
}

std::vector<boost::json::object> ConnectProxy::tunnels() const {
  std::vector<boost::json::object> out;
  for (auto& r : records()) {
    if (r.contains("request")) {
      out.push_back(std::move(r));
    }
  }
  return out;
}

std::string ConnectProxy::sent_into(std::int64_t n) const {
  std::string bytes;
  for (const auto& r : records()) {
    if (r.at("tunnel").as_int64() == n && r.contains("from_client")) {
      const auto encoded = r.at("from_client").as_string();
      std::string decoded(boost::beast::detail::base64::decoded_size(encoded.size()), '\0');
      const auto [written, read] =
          boost::beast::detail::base64::decode(decoded.data(), encoded.data(), encoded.size());
      decoded.resize(written);
      bytes += decoded;
    }
  }
  return bytes;
}

}  // namespace quavir_agent::testing
