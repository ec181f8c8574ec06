/*
 * Makes HTTP requests through WinHTTP's blocking calls without blocking the coroutine that asks.
 * WinHttpSession::request prepares an Exchange and hands it to a one-thread pool, where
 * run_exchange connects, sends and reads the answer, while the coroutine waits under a time limit.
 * The two sides share a Pending, through which the waiting side can close the request handle and
 * so break off a call under way. State holds the WinHTTP session and the pool, and jobs keep it
 * alive through a shared pointer.
 */
#include "cloud/windows/winhttp_session.hpp"

#include <algorithm>
#include <mutex>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "async/timing.hpp"
#include "async/worker.hpp"

// After Asio, which brings Winsock's headers before the rest of Windows'.
#include <windows.h>
#include <winhttp.h>

namespace quavir_agent::cloud {
namespace {

// The first limit covers the whole exchange as the caller sees it. The second applies to each
// WinHTTP stage separately (resolving, connecting, sending, receiving), so the stages together
// could take longer than 5 s without the first.
constexpr async::Seconds REQUEST_LIMIT_S{5.0};
constexpr int STAGE_LIMIT_MS = 5000;

std::wstring wide(std::string_view text) {
  if (text.empty()) {
    return {};
  }
  // The first call only measures and the second fills. With explicit lengths no terminator is
  // counted, and the empty case returns earlier because the conversion rejects a length of zero.
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) {
    return {};
  }
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

// WinHTTP's words for its error `code` (its messages live in winhttp.dll).
std::string describe(DWORD code) {
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER, Windows stores a pointer to its own buffer here, hence
  // the cast below and the LocalFree. If the call fails the pointer stays null, which LocalFree
  // accepts.
  wchar_t* text = nullptr;
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_FROM_HMODULE;
  const DWORD size = FormatMessageW(flags, GetModuleHandleW(L"winhttp.dll"), code, 0,
                                    reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string words = size > 0 ? narrow(std::wstring_view(text, size)) : std::string();
  LocalFree(text);
  // System messages usually end in a full stop and a line break, which would spoil the one-line
  // errors built from them.
  while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == '.')) {
    words.pop_back();
  }
  return words.empty() ? "error " + std::to_string(code) : words;
}

// Owns one WinHTTP handle and closes it on leaving the scope; copying is ruled out because two
// owners would close it twice.
struct Handle {
  HINTERNET handle = nullptr;
  Handle() = default;
  explicit Handle(HINTERNET h) : handle(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (handle) {
      WinHttpCloseHandle(handle);
    }
  }
};

// The parts of a URL that WinHTTP takes apart.
struct Target {
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // path and query
  bool secure = false;
};

Target crack(const std::string& url) {
  const auto text = wide(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  // A length of -1 with a null pointer asks WinHttpCrackUrl to point into the given text instead
  // of copying. The parts are therefore valid only while `text` lives, and are copied into the
  // Target before returning.
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(text.c_str(), static_cast<DWORD>(text.size()), 0, &parts) ||
      (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) ||
      parts.dwHostNameLength == 0) {
    throw TransportError("invalid URL: " + url);
  }
  Target target;
  target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  target.port = parts.nPort;
  target.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  target.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (target.path.empty()) {
    target.path = L"/";
  }
  target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  return target;
}

// "Name: value" lines of the raw header block after its status line.
std::vector<std::pair<std::string, std::string>> header_lines(const std::string& raw) {
  std::vector<std::pair<std::string, std::string>> headers;
  // Starting at the first line break skips the status line. Lines without a colon, such as the
  // blank one at the end, are passed over, and repeated headers are all kept in order.
  std::size_t start = raw.find("\r\n");
  while (start != std::string::npos) {
    start += 2;
    const auto end = raw.find("\r\n", start);
    const auto line = raw.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (const auto colon = line.find(':'); colon != std::string::npos && colon > 0) {
      auto value = line.substr(colon + 1);
      // For a value of blanks alone the search gives npos, and erase then empties it.
      value.erase(0, value.find_first_not_of(" \t"));
      headers.emplace_back(line.substr(0, colon), std::move(value));
    }
    start = end;
  }
  return headers;
}

}  // namespace

// What the session object and its jobs share. The pool has one thread, so exchanges run one after
// another and a later request waits for its turn.
struct WinHttpSession::State {
  explicit State(Headers headers) : default_headers(std::move(headers)), pool(1) {
    // The system's proxy as Windows resolves it (automatic where the system has it).
    session = WinHttpOpen(L"quavir-agent", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                          WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    // Older Windows does not know the automatic access type. If this attempt fails too, the handle
    // stays null and request() throws.
    if (!session) {
      session = WinHttpOpen(L"quavir-agent", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                            WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    }
  }
  ~State() {
    // The worker must finish first, since its exchanges use the session handle closed below.
    pool.join();
    if (session) {
      WinHttpCloseHandle(session);
    }
  }

  Headers default_headers;
  HINTERNET session = nullptr;
  boost::asio::thread_pool pool;
};

// One request's handle, which the waiting side closes when it gives up (that ends the calls under
// way on the worker, which then leaves it alone).
struct Pending {
  std::mutex mutex;
  HINTERNET request = nullptr;
  bool abandoned = false;

  void abandon() {
    std::lock_guard lock(mutex);
    abandoned = true;
    if (request) {
      WinHttpCloseHandle(request);
      request = nullptr;
    }
  }
};

namespace {

// One request as the session's thread makes it.
struct Exchange {
  HINTERNET session = nullptr;
  Target target;
  std::string host;
  Headers headers;
  std::wstring method;
  std::string body;
};

// A failure of `stage` with `host`, in Windows' words for the last error.
TransportError failed(const char* stage, const std::string& host) {
  // Read before any string is built, because later calls may overwrite the thread's last error.
  const DWORD code = GetLastError();
  return TransportError(std::string(stage) + " " + host + " failed: " + describe(code));
}

// The session's headers, then the request's own, and a JSON body's type unless one is named.
Headers headers_for(const Headers& defaults, const HttpRequest& request) {
  // The request's headers are added to the defaults, not put in their place, so a name in both
  // appears twice.
  auto headers = defaults;
  headers.insert(headers.end(), request.headers.begin(), request.headers.end());
  if (request.json_body) {
    const bool typed = std::any_of(headers.begin(), headers.end(), [](const auto& header) {
      return _stricmp(header.first.c_str(), "Content-Type") == 0;
    });
    if (!typed) {
      headers.emplace_back("Content-Type", "application/json");
    }
  }
  return headers;
}

void send(HINTERNET request, const Exchange& exchange) {
  WinHttpSetTimeouts(request, STAGE_LIMIT_MS, STAGE_LIMIT_MS, STAGE_LIMIT_MS, STAGE_LIMIT_MS);
  std::wstring header_block;
  for (const auto& [name, value] : exchange.headers) {
    header_block += wide(name) + L": " + wide(value) + L"\r\n";
  }
  const auto& body = exchange.body;
  if (!WinHttpSendRequest(
          request, header_block.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : header_block.c_str(),
          header_block.empty() ? 0 : static_cast<DWORD>(-1L),
          body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data()),
          static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()), 0)) {
    throw failed("sending to", exchange.host);
  }
  if (!WinHttpReceiveResponse(request, nullptr)) {
    throw failed("the answer of", exchange.host);
  }
}

// The answer's status and header lines.
void read_head(HINTERNET request, const std::string& host, HttpAnswer& answer) {
  DWORD status = 0;
  DWORD size = sizeof(status);
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    throw failed("the status of", host);
  }
  answer.status = static_cast<int>(status);
  DWORD raw_size = 0;
  // This call is expected to fail: without a buffer it only reports the size needed, in bytes and
  // including the terminator.
  WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                      WINHTTP_NO_OUTPUT_BUFFER, &raw_size, WINHTTP_NO_HEADER_INDEX);
  if (raw_size > 0) {
    std::wstring raw(raw_size / sizeof(wchar_t), L'\0');
    if (WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                            raw.data(), &raw_size, WINHTTP_NO_HEADER_INDEX)) {
      // On success the size no longer counts the terminator, so this cuts the trailing NUL.
      raw.resize(raw_size / sizeof(wchar_t));
      answer.headers = header_lines(narrow(raw));
    }
  }
}

void read_body(HINTERNET request, const std::string& host, HttpAnswer& answer) {
  for (;;) {
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request, &available)) {
      throw failed("reading the answer of", host);
    }
    // Zero bytes available marks the end of the body.
    if (available == 0) {
      return;
    }
    const auto before = answer.body.size();
    answer.body.resize(before + available);
    DWORD read = 0;
    if (!WinHttpReadData(request, answer.body.data() + before, available, &read)) {
      throw failed("reading the answer of", host);
    }
    // A read may deliver fewer bytes than were announced; the unused tail must go, or zero bytes
    // would end up in the body.
    answer.body.resize(before + read);
  }
}

// The blocking calls, on the session's thread. Throws TransportError.
HttpAnswer run_exchange(const Exchange& exchange, Pending& pending) {
  const auto& target = exchange.target;
  Handle connection(WinHttpConnect(exchange.session, target.host.c_str(), target.port, 0));
  if (!connection.handle) {
    throw failed("connecting to", exchange.host);
  }
  HINTERNET request = WinHttpOpenRequest(
      connection.handle, exchange.method.c_str(), target.path.c_str(), nullptr, WINHTTP_NO_REFERER,
      WINHTTP_DEFAULT_ACCEPT_TYPES, target.secure ? WINHTTP_FLAG_SECURE : 0);
  if (!request) {
    throw failed("a request to", exchange.host);
  }
  // A redirect comes back to the agent, which follows only one to the same server: the token in
  // the request's headers goes nowhere else (WinHTTP would follow any, headers and all).
  DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
  WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects, sizeof(no_redirects));
  {
    std::lock_guard lock(pending.mutex);
    // The waiting side may have given up while the job was queued or connecting, when there was no
    // handle for it to close. The flag catches that, and the worker closes the handle itself
    // before anything is sent.
    if (pending.abandoned) {
      WinHttpCloseHandle(request);
      throw TransportError("the request to " + exchange.host + " was cancelled");
    }
    pending.request = request;
  }
  // Closed here unless the waiting side closed it already.
  struct Release {
    Pending& pending;
    ~Release() {
      std::lock_guard lock(pending.mutex);
      if (pending.request) {
        WinHttpCloseHandle(pending.request);
        pending.request = nullptr;
      }
    }
  } release{pending};
  send(request, exchange);
  HttpAnswer answer;
  read_head(request, exchange.host, answer);
  read_body(request, exchange.host, answer);
  return answer;
}

}  // namespace

WinHttpSession::WinHttpSession(async::Executor, Headers default_headers)
    : state_(std::make_shared<State>(std::move(default_headers))) {}

WinHttpSession::~WinHttpSession() = default;

async::Awaitable<HttpAnswer> WinHttpSession::request(HttpRequest request) {
  // This copy keeps the WinHTTP session and the pool alive across the suspension, even if the
  // WinHttpSession is destroyed meanwhile.
  auto state = state_;
  if (!state->session) {
    throw TransportError("Windows' HTTP stack could not be opened: " + describe(GetLastError()));
  }
  Exchange exchange{state->session,
                    crack(request.url),
                    {},
                    headers_for(state->default_headers, request),
                    wide(request.method),
                    request.json_body.value_or(std::string())};
  exchange.host = narrow(exchange.target.host);
  // Copied because `exchange` is moved into the job, and the timeout message still needs the name.
  const auto host = exchange.host;
  auto pending = std::make_shared<Pending>();
  // The job owns all it uses: after a timeout this coroutine ends while the worker may still be
  // running.
  auto job = [state, pending, exchange = std::move(exchange)]() -> HttpAnswer {
    return run_exchange(exchange, *pending);
  };
  std::optional<HttpAnswer> answer;
  std::exception_ptr failure;
  bool timed_out = false;
  try {
    answer = co_await async::with_timeout(async::run_on(state->pool.get_executor(), std::move(job)),
                                          REQUEST_LIMIT_S);
  } catch (const async::TimeoutError&) {
    timed_out = true;
  } catch (...) {
    failure = std::current_exception();
  }
  // Failures are held back until here so that each way of ending without an answer abandons the
  // request first. If the worker has already released its handle, this only sets the flag.
  if (!answer) {
    pending->abandon();  // the worker's calls end at once; its result is dropped
  }
  if (timed_out) {
    // The text spells out REQUEST_LIMIT_S, so the two must be changed together.
    throw TransportError("no answer from " + host + " within 5 s");
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
  co_return std::move(*answer);
}

}  // namespace quavir_agent::cloud
