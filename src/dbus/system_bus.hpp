#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <systemd/sd-bus.h>

#include "async/asio.hpp"
#include "async/clock.hpp"

namespace quavir_agent::dbus {

/// A property's value, as far as the agent reads them: anything else reads as nothing.
using Value =
    std::variant<std::monostate, bool, std::int64_t, std::string, std::vector<std::string>>;
using Properties = std::map<std::string, Value>;
/// Interface name → its properties.
using Interfaces = std::map<std::string, Properties>;
/// Object path → its interfaces, in the order the peer listed them.
using Objects = std::vector<std::pair<std::string, Interfaces>>;

// Readers of the message at its current position; each returns a negative errno on a malformed
// message.
int read_properties(sd_bus_message* message, Properties& out);  // a{sv}
int read_interfaces(sd_bus_message* message, Interfaces& out);  // a{sa{sv}}
int read_objects(sd_bus_message* message, Objects& out);        // a{oa{sa{sv}}}

bool boolean(const Properties& properties, const std::string& name);
std::optional<std::int64_t> number(const Properties& properties, const std::string& name);
std::string text(const Properties& properties, const std::string& name);
std::vector<std::string> texts(const Properties& properties, const std::string& name);

/// True when a call got no answer within its time limit.
bool is_timeout(const sd_bus_error& error);

/// A D-Bus error in words: its message and its name.
std::string describe(const sd_bus_error& error);

/// The connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS, else the standard socket) or to the
/// user's session bus (DBUS_SESSION_BUS_ADDRESS, else the one in XDG_RUNTIME_DIR), driven from the
/// event loop: the loop waits on the connection's descriptor, and on a timer only while a
/// call waits for its answer. No thread of its own. The loop's thread only.
class SystemBus : public std::enable_shared_from_this<SystemBus> {
 public:
  /// An answer: `reply` is the answer message, or null with `error` set (the call failed, was
  /// refused or timed out).
  using Reply = std::function<void(sd_bus_message* reply, const sd_bus_error* error)>;
  using Signal = std::function<void(sd_bus_message* signal)>;

  /// A call under way or a subscription. Destroying it drops the call's answer or ends the
  /// subscription.
  class Slot {
   public:
    virtual ~Slot() = default;
  };
  using SlotHandle = std::unique_ptr<Slot>;

  enum class Kind { system, session };

  /// Opens the connection; null, with the reason in `why_not`, when the bus cannot be reached.
  static std::shared_ptr<SystemBus> open(async::Executor loop, std::string& why_not,
                                         Kind kind = Kind::system);
  ~SystemBus();
  SystemBus(const SystemBus&) = delete;
  SystemBus& operator=(const SystemBus&) = delete;

  /// False once the connection was lost.
  bool is_open() const noexcept { return open_; }
  /// Called on the loop once when the connection is lost.
  void on_lost(std::function<void()> lost) { on_lost_ = std::move(lost); }
  /// Why the connection was lost, in words, when the bus said; empty otherwise.
  const std::string& why_lost() const noexcept { return why_lost_; }

  /// A new method call to fill with sd_bus_message_append (owned by the caller), or null when the
  /// connection is gone.
  sd_bus_message* method_call(const char* destination, const char* path, const char* interface,
                              const char* member);
  /// Sends `message` (and releases it); `answered` comes once, on the loop, unless the slot is
  /// destroyed first. A failure to send is answered as well, on a later turn of the loop.
  SlotHandle call(sd_bus_message* message, async::Seconds timeout, Reply answered);
  /// Sends `message` (and releases it) and wants no answer.
  void send(sd_bus_message* message);
  /// Subscribes to the signals that match `rule` (a D-Bus match rule).
  SlotHandle subscribe(const std::string& rule, Signal received);
  /// Serves `interface` at `path` with `vtable`, whose callbacks get `userdata` while the slot
  /// lives and null once it has been destroyed (a call already taken in by the bus).
  SlotHandle serve(const char* path, const char* interface, const sd_bus_vtable* vtable,
                   void* userdata);
  /// A new signal to fill with sd_bus_message_append and send(), or null when the connection is
  /// gone.
  sd_bus_message* signal(const char* path, const char* interface, const char* member);
  /// Asks for the well-known `name` (not queued); `answered` tells whether it was given (at once,
  /// before this returns, when the request cannot be sent).
  SlotHandle request_name(const std::string& name, std::function<void(bool given)> answered);
  /// The connection's unique name (":1.42"); empty when it is gone.
  std::string unique_name() const;

 private:
  struct BusSlot;
  explicit SystemBus(async::Executor loop, sd_bus* bus, int fd);
  void _process();
  void _schedule();
  void _arm();
  void _lost();
  void _release(sd_bus_slot* slot);
  static int _trampoline(sd_bus_message* message, void* userdata, sd_bus_error* error);

  async::Executor loop_;
  sd_bus* bus_;
  asio::posix::stream_descriptor socket_;
  asio::steady_timer timer_;
  bool open_ = true;
  bool reading_ = false;
  bool writing_ = false;
  bool scheduled_ = false;
  std::uint64_t timer_at_ = 0;
  // Slots released while sd-bus dispatches are unreferenced once it has returned.
  bool dispatching_ = false;
  std::vector<sd_bus_slot*> retired_;
  std::function<void()> on_lost_;
  std::string why_lost_;
};

/// The words for a connection that failed with `error` (an errno value), on the bus at `address`:
/// a refusal by a bus whose address pins the server's guid (a restarted daemon has a new one)
/// says so, since such an address can never reach the bus again.
std::string bus_failure(int error, std::string_view address);

}  // namespace quavir_agent::dbus
