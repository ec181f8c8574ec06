/*
 * Finds, connects and talks to Bluetooth LE peripherals by sending sd-bus calls to the daemon and
 * listening to its signals, all on one event loop. Core owns the bus connection and tracks who
 * owns org.bluez; scans and connects pass through its ready() before they send anything. A Scan
 * gathers devices from the daemon's object list and signals, while a Link takes one device through
 * connect, service resolution, writes and reads, and teardown. BluezDriver and BluezPeripheral
 * wrap these two and hand back cancel handles that hold weak pointers. A completion is moved out
 * of its member before it is called, so later timers, signals or cancels find nothing left to end.
 */
#include "ble/bluez/driver.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <map>

#include <fmt/format.h>
#include <systemd/sd-bus.h>

#include "dbus/system_bus.hpp"

namespace quavir_agent::ble {
namespace {

using dbus::SystemBus;

constexpr const char* BLUEZ = "org.bluez";
constexpr const char* ADAPTER = "org.bluez.Adapter1";
constexpr const char* DEVICE = "org.bluez.Device1";
constexpr const char* CHARACTERISTIC = "org.bluez.GattCharacteristic1";
constexpr const char* OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager";
// A call to the daemon that is not a write or a read.
constexpr double CALL_LIMIT_S = 10.0;
// Every write and read has its own limit: a display that never answers fails the write.
constexpr double IO_LIMIT_S = 5.0;

// The rule names no sender, like the two other rules for daemon signals below, so another peer's
// signal could match it as well. Every handler subscribed with them therefore checks
// Core::from_daemon before reading the message.
constexpr const char* ADDED_RULE =
    "type='signal',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesAdded',"
    "path='/'";
constexpr const char* REMOVED_RULE =
    "type='signal',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesRemoved',"
    "path='/'";

// The driver's own limits run on real time: the daemon does.
std::chrono::steady_clock::duration real_time(double seconds) {
  // A negative limit becomes zero and fires on the loop's next chance. The upper bound keeps the
  // conversion to integer clock ticks from overflowing: 1e6 s is 1e15 ns, well within 64 bits,
  // whereas an unbounded double might not fit.
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::clamp(seconds, 0.0, 1e6)));
}

// Addresses and UUIDs are compared in this form on both sides, since the caller's spelling may
// differ from the daemon's. The unsigned char parameter matters: std::tolower is undefined for
// negative values other than EOF.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// With `whole_tree` the rule matches the path and everything below it, which a scan needs because
// it does not know the device paths beforehand; without it only that one object matches. For
// example, ("/org/bluez", true) ends in path_namespace='/org/bluez'.
std::string changed_rule(const std::string& path, bool whole_tree) {
  return "type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'," +
         std::string(whole_tree ? "path_namespace='" : "path='") + path + "'";
}

bool sender_is(sd_bus_message* message, std::string_view name) {
  const char* sender = sd_bus_message_get_sender(message);
  return sender && name == sender;
}

// What a failed call says, with the daemon's error name (the link reads some of them).
std::string failure(const sd_bus_error* error) {
  // Callers come here both when no reply arrived and when a reply arrived but could not be parsed.
  // In the second case there is no D-Bus error to describe, hence the null check.
  if (!error) {
    return "the answer could not be read";
  }
  if (error->name && std::string_view(error->name) == "org.bluez.Error.NotReady") {
    return "the Bluetooth adapter is off (" + dbus::describe(*error) + ")";
  }
  return dbus::describe(*error);
}

// Turns a function into the cancel handle the driver interface returns. Destroying the handle does
// not call the function; only cancel() does.
class Cancellable final : public driver::Operation {
 public:
  explicit Cancellable(std::function<void()> cancel) : _cancel(std::move(cancel)) {}
  void cancel() noexcept override {
    try {
      // The function is moved to a local first, so it stays alive while it runs even if the
      // completion it triggers destroys this handle. The catch is needed because an exception
      // leaving a noexcept method would terminate the process.
      if (auto cancel = std::move(_cancel)) {
        cancel();
      }
    } catch (...) {
      // The operation then ends on its own.
    }
  }

 private:
  std::function<void()> _cancel;
};

class Link;

// The bus connection and what the driver knows of the daemon: who owns org.bluez now.
class Core : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(async::Executor loop) : loop(std::move(loop)) {}

  /// Calls `then` once the bus is open and the daemon's owner known: nothing, or why not.
  void ready(std::function<void(driver::Error)> then) {
    // A missing or closed bus is opened again here, so the next operation after a loss is what
    // reconnects. `then` may run before ready() returns, when the answer is already known, or
    // later from _known(); callers must have their state set up before they call.
    if (!_bus || !_bus->is_open()) {
      _open();
    }
    if (!_bus || !_bus->is_open()) {
      then(_why_no_bus);
    } else if (!_owner_known) {
      // The owner lookup is still under way: the callback is parked and _known() sends it through
      // ready() again.
      _waiting.push_back(std::move(then));
    } else if (_owner.empty()) {
      then("the Bluetooth daemon (org.bluez) is not running");
    } else {
      then(std::nullopt);
    }
  }

  /// The connection of the last ready(); once one was open there always is one, perhaps closed
  /// (its calls then fail, and what is sent on it goes nowhere).
  SystemBus& bus() { return *_bus; }

  /// True when `message` comes from the daemon itself, not from another peer of the bus.
  bool from_daemon(sd_bus_message* message) const {
    // Signals carry the sender's unique bus name, such as ":1.5", and not "org.bluez", so they are
    // compared with the owner that was looked up. While no owner is known nothing passes.
    return !_owner.empty() && sender_is(message, _owner);
  }

  // For calls to the daemon without arguments; those with a body build their message through bus()
  // instead. The caller has to keep the returned handle for as long as it wants the answer.
  SystemBus::SlotHandle call(const char* path, const char* interface, const char* member,
                             SystemBus::Reply answered) {
    return _bus->call(_bus->method_call(BLUEZ, path, interface, member), CALL_LIMIT_S,
                      std::move(answered));
  }

  void add(const std::shared_ptr<Link>& link) {
    // Links are held weakly, so a peripheral's lifetime is up to its user; entries of those
    // already gone are swept out whenever a new one is added.
    std::erase_if(_links, [](const auto& weak) { return weak.expired(); });
    _links.push_back(link);
  }

  async::Executor loop;

 private:
  void _open() {
    auto fresh = SystemBus::open(loop, _why_no_bus);
    if (!fresh) {
      return;  // the lost connection, if any, stays as the closed one
    }
    // A connection that was lost is let go of on a later turn: its own dispatch may be on the
    // stack.
    asio::post(loop, [old = std::move(_bus)] {});
    _bus = std::move(fresh);
    _owner_known = false;
    _owner.clear();
    // The bus belongs to this object and keeps these handlers, so a shared pointer inside them
    // would form a cycle and neither would be freed.
    std::weak_ptr<Core> weak = weak_from_this();
    _bus->on_lost([weak, bus = std::weak_ptr<SystemBus>(_bus)] {
      if (auto self = weak.lock()) {
        self->_owner.clear();
        self->_owner_known = false;
        std::string why = "the connection to the system bus was lost";
        if (auto lost = bus.lock(); lost && !lost->why_lost().empty()) {
          why += ": " + lost->why_lost();
        }
        self->_daemon_gone(why);
      }
    });
    // Subscribed before the owner is looked up, so a daemon that starts or stops between the two
    // steps is still noticed.
    _owner_watch = _bus->subscribe(
        "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
        "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.bluez'",
        [weak](sd_bus_message* message) {
          const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
          auto self = weak.lock();
          if (!self || !sender_is(message, "org.freedesktop.DBus") ||
              sd_bus_message_read(message, "sss", &name, &old_owner, &new_owner) < 0 ||
              std::string_view(name) != BLUEZ) {
            return;
          }
          // A previous owner means the daemon stopped or was replaced, and its links died with it
          // even if a new owner is named in the same signal. Going from ":1.5" to ":1.9" first
          // brings every link down, then records ":1.9"; going from nothing to ":1.9" only records
          // it.
          if (*old_owner) {
            self->_owner.clear();
            self->_daemon_gone("the Bluetooth daemon went away");
          }
          self->_known(new_owner);
        });
    sd_bus_message* lookup = _bus->method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "GetNameOwner");
    if (lookup) {
      sd_bus_message_append(lookup, "s", BLUEZ);
    }
    _owner_lookup =
        _bus->call(lookup, CALL_LIMIT_S, [weak](sd_bus_message* reply, const sd_bus_error*) {
          const char* owner = nullptr;
          if (auto self = weak.lock()) {
            // An error reply, such as the one for a name without an owner, is stored as an empty
            // owner, which ready() reports as a daemon that is not running.
            self->_known(reply && sd_bus_message_read(reply, "s", &owner) >= 0 ? owner : "");
          }
        });
  }

  void _known(std::string owner) {
    _owner = std::move(owner);
    _owner_known = true;
    // The list is emptied before the callbacks run, because one of them may call ready() and park
    // another. Each goes through ready() again rather than being called directly, so it gets the
    // verdict that holds at that moment.
    auto waiting = std::move(_waiting);
    _waiting.clear();
    for (auto& then : waiting) {
      ready(std::move(then));
    }
  }

  void _daemon_gone(const std::string& why);

  std::shared_ptr<SystemBus> _bus;
  std::string _why_no_bus;
  // Unique bus name of the daemon. Empty together with _owner_known set means the daemon is not
  // running; empty with it unset means the answer is still awaited.
  std::string _owner;
  bool _owner_known = false;
  std::vector<std::function<void(driver::Error)>> _waiting;
  SystemBus::SlotHandle _owner_watch;
  SystemBus::SlotHandle _owner_lookup;
  std::vector<std::weak_ptr<Link>> _links;
};

// One scan: the devices the daemon knows at its start and those it finds while it runs, in the
// order they were first seen. With `wanted`, it ends as soon as that device is seen.
class Scan : public std::enable_shared_from_this<Scan> {
 public:
  Scan(std::shared_ptr<Core> core, std::optional<std::string> service,
       std::optional<std::string> wanted, driver::ScanCompletion done)
      : _core(std::move(core)),
        _service(service ? std::optional(lower(*service)) : std::nullopt),
        _wanted(wanted ? std::optional(lower(*wanted)) : std::nullopt),
        _done(std::move(done)),
        _timer(_core->loop) {}

  void start(double seconds) {
    _timer.expires_after(real_time(seconds));
    // This wait holds a shared pointer and so keeps the scan alive until its time is up, while the
    // cancel handle given to the caller is only weak. Cancelling the timer in finish() completes
    // the wait with an error, which is ignored, and lets go of that reference.
    _timer.async_wait([self = shared_from_this()](boost::system::error_code error) {
      if (!error) {
        self->finish(std::nullopt);
      }
    });
    _core->ready([self = shared_from_this()](driver::Error error) {
      if (error) {
        self->finish(std::move(error));
      } else {
        self->_list();
      }
    });
  }

  void finish(driver::Error error) {
    // An empty _done marks a finished scan. The timer, a failed call, a cancel and the sight of
    // the wanted device can all lead here, and only the first of them reports.
    if (!_done) {
      return;
    }
    auto done = std::move(_done);
    // A moved-from std::function has no specified content, so it is emptied explicitly for the
    // check above and the one in _seen().
    _done = nullptr;
    _timer.cancel();
    _added.reset();
    _changed.reset();
    _pending.reset();
    // Set only once StartDiscovery has been asked for, which implies that _adapter is filled and
    // the bus was open. The stop is sent without waiting for an answer, so it does not delay the
    // result.
    if (_discovering) {
      _core->bus().send(
          _core->bus().method_call(BLUEZ, _adapter.c_str(), ADAPTER, "StopDiscovery"));
    }
    std::vector<driver::FoundDevice> found;
    for (auto& device : _devices) {
      const bool offers =
          !_service || std::any_of(device.uuids.begin(), device.uuids.end(),
                                   [&](const auto& uuid) { return lower(uuid) == *_service; });
      // The service and address are checked here, at the end, because _devices holds whatever was
      // seen under the adapter, and a device's UUIDs may arrive in a later signal than its
      // address.
      if (offers && (!_wanted || lower(device.found.address) == *_wanted)) {
        found.push_back(std::move(device.found));
      }
    }
    if (error) {
      found.clear();
    }
    done(std::move(error), std::move(found));
  }

 private:
  struct Device {
    std::string path;
    driver::FoundDevice found;
    std::vector<std::string> uuids;
  };

  void _list() {
    std::weak_ptr<Scan> weak = weak_from_this();
    auto& bus = _core->bus();
    // Both subscriptions come before the object list is requested, so a device that appears after
    // the daemon has made its list is still reported by a signal. The handlers hold weak pointers
    // because the scan itself keeps their slots.
    _added = bus.subscribe(ADDED_RULE, [weak](sd_bus_message* message) {
      auto self = weak.lock();
      const char* path = nullptr;
      dbus::Interfaces interfaces;
      if (self && self->_core->from_daemon(message) &&
          sd_bus_message_read(message, "o", &path) >= 0 &&
          dbus::read_interfaces(message, interfaces) >= 0 && interfaces.count(DEVICE)) {
        self->_seen(path, interfaces[DEVICE]);
      }
    });
    _changed = bus.subscribe(changed_rule("/org/bluez", true), [weak](sd_bus_message* message) {
      auto self = weak.lock();
      const char* interface = nullptr;
      dbus::Properties properties;
      if (self && self->_core->from_daemon(message) &&
          sd_bus_message_read(message, "s", &interface) >= 0 &&
          std::string_view(interface) == DEVICE &&
          dbus::read_properties(message, properties) >= 0) {
        self->_seen(sd_bus_message_get_path(message), properties);
      }
    });
    _pending = _core->call(
        "/", OBJECT_MANAGER, "GetManagedObjects",
        [self = shared_from_this()](sd_bus_message* reply, const sd_bus_error* error) {
          dbus::Objects objects;
          if (!reply || dbus::read_objects(reply, objects) < 0) {
            self->finish("the Bluetooth daemon did not list its objects: " + failure(error));
            return;
          }
          self->_start(objects);
        });
  }

  void _start(const dbus::Objects& objects) {
    // The first adapter in the list that the daemon returns is used, and _seen() then drops
    // devices under any other.
    const auto adapter = std::find_if(objects.begin(), objects.end(), [](const auto& object) {
      return object.second.count(ADAPTER);
    });
    if (adapter == objects.end()) {
      finish("this computer has no Bluetooth adapter");
      return;
    }
    if (!dbus::boolean(adapter->second.at(ADAPTER), "Powered")) {
      finish("the Bluetooth adapter is off");
      return;
    }
    // From here on _seen() accepts devices. Signals that came earlier were dropped, but the
    // daemon's list already includes what they announced.
    _adapter = adapter->first;
    for (const auto& [path, interfaces] : objects) {
      if (const auto device = interfaces.find(DEVICE); device != interfaces.end()) {
        _seen(path, device->second);
        // Seeing the wanted device has ended the scan inside _seen(). Going on would start a
        // discovery after finish() has run, and nothing would stop it.
        if (!_done) {
          return;  // found what it looked for
        }
      }
    }
    auto* filter = _core->bus().method_call(BLUEZ, _adapter.c_str(), ADAPTER, "SetDiscoveryFilter");
    if (filter) {
      if (_service) {
        sd_bus_message_append(filter, "a{sv}", 2, "Transport", "s", "le", "UUIDs", "as", 1,
                              _service->c_str());
      } else {
        sd_bus_message_append(filter, "a{sv}", 1, "Transport", "s", "le");
      }
    }
    // A daemon that takes no filter still scans: the devices are filtered here too.
    _pending = _core->bus().call(
        filter, CALL_LIMIT_S, [self = shared_from_this()](sd_bus_message*, const sd_bus_error*) {
          // Asked for from now on: a scan that ends before the daemon answers stops it all the
          // same, or the daemon would go on discovering for as long as the agent is connected.
          self->_discovering = true;
          self->_pending =
              self->_core->call(self->_adapter.c_str(), ADAPTER, "StartDiscovery",
                                [self](sd_bus_message* reply, const sd_bus_error* error) {
                                  if (!reply) {
                                    // Cleared before finish(), so that no StopDiscovery is sent
                                    // for a discovery that did not start.
                                    self->_discovering = false;
                                    self->finish("the scan could not start: " + failure(error));
                                  }
                                });
        });
  }

  void _seen(const std::string& path, const dbus::Properties& properties) {
    // The trailing slash makes this a match on whole path elements: with the adapter
    // "/org/bluez/hci0", "/org/bluez/hci0/dev_X" passes, while "/org/bluez/hci01/dev_X" does not.
    if (!_done || _adapter.empty() || path.rfind(_adapter + "/", 0) != 0) {
      return;
    }
    auto device = std::find_if(_devices.begin(), _devices.end(),
                               [&](const auto& known) { return known.path == path; });
    if (device == _devices.end()) {
      const auto address = dbus::text(properties, "Address");
      if (address.empty()) {
        return;  // a change of a device this scan does not know yet
      }
      device = _devices.insert(_devices.end(), Device{path, {address, {}, std::nullopt}, {}});
    }
    // A change signal carries only the properties that changed, so those absent from it keep their
    // last value. A signal with just an RSSI, for instance, leaves the name and the UUIDs as they
    // were.
    if (properties.count("Name")) {
      device->found.name = dbus::text(properties, "Name");
    }
    if (const auto rssi = dbus::number(properties, "RSSI")) {
      device->found.rssi = static_cast<int>(*rssi);
    }
    if (properties.count("UUIDs")) {
      device->uuids = dbus::texts(properties, "UUIDs");
    }
    // This has to stay the last step: finish() moves the contents out of _devices, and `device`
    // points into it.
    if (_wanted && lower(device->found.address) == *_wanted) {
      finish(std::nullopt);
    }
  }

  std::shared_ptr<Core> _core;
  std::optional<std::string> _service;
  std::optional<std::string> _wanted;
  driver::ScanCompletion _done;
  asio::steady_timer _timer;
  std::string _adapter;
  bool _discovering = false;
  std::vector<Device> _devices;
  SystemBus::SlotHandle _added;
  SystemBus::SlotHandle _changed;
  SystemBus::SlotHandle _pending;
};

// One peripheral's link: connected once the daemon says its services are resolved and the
// characteristics are known; down when the daemon says the device disconnected, removes it, or
// goes away itself.
class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(std::shared_ptr<Core> core, std::string address)
      : address(std::move(address)), _core(std::move(core)), _timer(_core->loop) {}

  void connect(double timeout_seconds, driver::Completion done) {
    // Already up: the completion runs at once, before the caller has its cancel handle.
    if (connected) {
      done(std::nullopt);
      return;
    }
    // Clears the watches, flags and characteristics of an earlier connection, so that a stale
    // _replied or _resolved cannot bring the new one up too early.
    _close("a new connection was started");
    _connecting = std::move(done);
    std::weak_ptr<Link> weak = weak_from_this();
    _timer.expires_after(real_time(timeout_seconds));
    _timer.async_wait([weak, timeout_seconds](boost::system::error_code error) {
      if (auto self = weak.lock(); self && !error) {
        self->_fail_connect(
            fmt::format("Connecting to {} timed out after {} s", self->address, timeout_seconds));
      }
    });
    // The callback may sit in Core's waiting list for a while, so it holds the link weakly and
    // checks _connecting again: the connect may have timed out or been cancelled in the meantime.
    _core->ready([weak, timeout_seconds](driver::Error error) {
      auto self = weak.lock();
      if (!self || !self->_connecting) {
        return;
      }
      if (error) {
        self->_fail_connect("Could not connect to " + self->address + ": " + *error);
      } else {
        self->_find_device(timeout_seconds);
      }
    });
  }

  void cancel_connect() { _fail_connect("connecting to " + address + " was cancelled"); }

  void disconnect(driver::Completion done) {
    // Must be read before the next two lines, which clear both conditions. An attempt still under
    // way is failed first, so its completion runs before the one for the disconnect.
    const bool was_up = connected || _connecting;
    connected = false;
    _fail_connect("the connection was given up");
    if (_path.empty() || !was_up) {
      _close("the link was closed");
      done(std::nullopt);
      return;
    }
    // The link is closed once the daemon has let go of the device, whatever it answers.
    _disconnect_call = _core->bus().call(
        _core->bus().method_call(BLUEZ, _path.c_str(), DEVICE, "Disconnect"), IO_LIMIT_S,
        [self = shared_from_this(), done = std::move(done)](sd_bus_message*, const sd_bus_error*) {
          self->_close("the link was closed");
          done(std::nullopt);
        });
  }

  std::uint64_t write(const std::string& uuid, const std::vector<std::uint8_t>& data,
                      bool with_response, driver::Completion done) {
    // A null message means the link is down or the characteristic unknown. The completion then
    // runs at once and the id 0 is returned, which _send_io never hands out, so cancelling it
    // later does nothing.
    auto* call = _io_call(uuid, "WriteValue");
    if (!call) {
      done("Writing to " + address + " failed: " + _why_not(uuid));
      return 0;
    }
    // The order of the appends is the method's signature: the byte array, then the options. The
    // type "request" asks the peripheral to acknowledge the write, "command" sends it without one.
    sd_bus_message_append_array(call, 'y', data.data(), data.size());
    sd_bus_message_append(call, "a{sv}", 1, "type", "s", with_response ? "request" : "command");
    // This callback is stored in _ios, a member of the link, so it captures a bare `this`; a
    // shared pointer there would make the link keep itself alive until the answer came.
    return _send_io(
        call, [this, done = std::move(done)](sd_bus_message* reply, const sd_bus_error* error) {
          done(reply ? std::nullopt
                     : driver::Error("Writing to " + address + " failed: " + _io_failure(error)));
        });
  }

  std::uint64_t read(const std::string& uuid, driver::ReadCompletion done) {
    auto* call = _io_call(uuid, "ReadValue");
    if (!call) {
      done("Reading from " + address + " failed: " + _why_not(uuid), {});
      return 0;
    }
    sd_bus_message_append(call, "a{sv}", 0);
    return _send_io(
        call, [this, done = std::move(done)](sd_bus_message* reply, const sd_bus_error* error) {
          const void* bytes = nullptr;
          std::size_t size = 0;
          if (!reply) {
            done("Reading from " + address + " failed: " + _io_failure(error), {});
          } else if (sd_bus_message_read_array(reply, 'y', &bytes, &size) < 0) {
            done("Reading from " + address + " failed: the answer could not be read", {});
          } else {
            const auto* begin = static_cast<const std::uint8_t*>(bytes);
            // The bytes are copied because the array read from the message lives only as long as
            // the message does.
            done(std::nullopt, std::vector<std::uint8_t>(begin, begin + size));
          }
        });
  }

  /// The caller gave up a write or a read: it ends at once, its answer is dropped.
  void cancel_io(std::uint64_t id) {
    // Taking the entry out of the map drops the pending call along with it. The two null arguments
    // are what _io_failure() turns into "cancelled"; an id that was already answered is not found
    // and nothing happens.
    if (auto io = _ios.extract(id)) {
      io.mapped().answered(nullptr, nullptr);
    }
  }

  /// The daemon or the bus went away: whatever the link was, it is down.
  void down(const std::string& why) {
    if (_connecting) {
      _fail_connect("Could not connect to " + address + ": " + why);
    } else {
      _close("the link to " + address + " was lost: " + why);
    }
  }

  /// The peripheral is let go of: the device is told to disconnect.
  void release() {
    // Disconnect is sent without waiting for an answer, since the owner is being destroyed. It
    // goes first because the lines below clear the state that this condition tests.
    if ((connected || _connecting) && !_path.empty()) {
      _core->bus().send(_core->bus().method_call(BLUEZ, _path.c_str(), DEVICE, "Disconnect"));
    }
    connected = false;
    _fail_connect("the link to " + address + " was closed");
    _close("the link to " + address + " was closed");
  }

  const std::string address;
  std::atomic<bool> connected{false};

 private:
  // A write or read under way: the handle that keeps its bus call alive, and the callback to run
  // with the answer or with the reason there is none.
  struct Io {
    SystemBus::SlotHandle call;
    SystemBus::Reply answered;
  };

  void _find_device(double timeout_seconds) {
    _pending = _core->call(
        "/", OBJECT_MANAGER, "GetManagedObjects",
        [this, timeout_seconds](sd_bus_message* reply, const sd_bus_error* error) {
          dbus::Objects objects;
          if (!reply || dbus::read_objects(reply, objects) < 0) {
            _fail_connect("Could not connect to " + address + ": " + failure(error));
            return;
          }
          for (const auto& [path, interfaces] : objects) {
            const auto device = interfaces.find(DEVICE);
            if (device != interfaces.end() &&
                lower(dbus::text(device->second, "Address")) == lower(address)) {
              _path = path;
              // The daemon may hold the device connected and resolved already. No ServicesResolved
              // change would follow then, so the state is taken from the list and the Connect
              // reply alone moves things on.
              _resolved = dbus::boolean(device->second, "Connected") &&
                          dbus::boolean(device->second, "ServicesResolved");
            }
          }
          if (_path.empty()) {
            _fail_connect("Could not connect to " + address +
                          ": the Bluetooth daemon does not know the device (not seen by a scan)");
            return;
          }
          // The watches are set before Connect is sent, because the services can be reported as
          // resolved before the reply to Connect arrives.
          _watch();
          _pending = _core->bus().call(
              _core->bus().method_call(BLUEZ, _path.c_str(), DEVICE, "Connect"),
              timeout_seconds + 1.0, [this](sd_bus_message* reply, const sd_bus_error* error) {
                if (!reply &&
                    !(error && error->name &&
                      std::string_view(error->name) == "org.bluez.Error.AlreadyConnected")) {
                  _fail_connect("Could not connect to " + address + ": " + failure(error));
                  return;
                }
                // Resolution needs both this reply and resolved services, in whichever order they
                // come. If the services were first, _resolved is set and the next step starts
                // here; otherwise _changed() starts it when the signal arrives.
                _replied = true;
                if (_resolved) {
                  _resolve();
                }
              });
        });
  }

  // Follows the device: its connection and services, and its removal.
  void _watch() {
    std::weak_ptr<Link> weak = weak_from_this();
    _changes = _core->bus().subscribe(changed_rule(_path, false), [weak](sd_bus_message* message) {
      auto self = weak.lock();
      const char* interface = nullptr;
      dbus::Properties properties;
      if (!self || !self->_core->from_daemon(message) ||
          sd_bus_message_read(message, "s", &interface) < 0 ||
          std::string_view(interface) != DEVICE || dbus::read_properties(message, properties) < 0) {
        return;
      }
      self->_changed(properties);
    });
    _removal = _core->bus().subscribe(REMOVED_RULE, [weak](sd_bus_message* message) {
      auto self = weak.lock();
      const char* path = nullptr;
      if (self && self->_core->from_daemon(message) &&
          sd_bus_message_read(message, "o", &path) >= 0 && self->_path == path) {
        self->down("the device was removed");
      }
    });
  }

  void _changed(const dbus::Properties& properties) {
    const bool dropped =
        (properties.count("Connected") && !dbus::boolean(properties, "Connected")) ||
        (properties.count("ServicesResolved") && !dbus::boolean(properties, "ServicesResolved"));
    if (dropped) {
      _resolved = false;
      if (connected || _connecting) {
        down("the device dropped the connection");
      }
      return;
    }
    // Only a true value gets this far, as a false one was handled as a drop above.
    if (properties.count("ServicesResolved")) {
      _resolved = true;
      if (_replied && _connecting) {
        _resolve();
      }
    }
  }

  // The services are resolved: the characteristics' objects, then the link is up.
  void _resolve() {
    // Keeps a repeated ServicesResolved signal from starting a second listing while the first is
    // unanswered.
    if (_resolving) {
      return;
    }
    _resolving = true;
    _pending = _core->call(
        "/", OBJECT_MANAGER, "GetManagedObjects",
        [this](sd_bus_message* reply, const sd_bus_error* error) {
          _resolving = false;
          dbus::Objects objects;
          if (!reply || dbus::read_objects(reply, objects) < 0) {
            _fail_connect("Could not connect to " + address + ": " + failure(error));
            return;
          }
          // The characteristics under this device's path are keyed by lower-case UUID, the form
          // _io_call() looks up. Should two share a UUID, the one listed last is kept.
          _characteristics.clear();
          for (const auto& [path, interfaces] : objects) {
            const auto characteristic = interfaces.find(CHARACTERISTIC);
            if (characteristic != interfaces.end() && path.rfind(_path + "/", 0) == 0) {
              _characteristics[lower(dbus::text(characteristic->second, "UUID"))] = path;
            }
          }
          if (!_connecting) {
            return;
          }
          _timer.cancel();
          // The flag is set and _connecting emptied before the completion runs, so that it can
          // write, read or disconnect straight away.
          connected = true;
          auto done = std::move(_connecting);
          _connecting = nullptr;
          done(std::nullopt);
        });
  }

  sd_bus_message* _io_call(const std::string& uuid, const char* member) {
    const auto characteristic = _characteristics.find(lower(uuid));
    if (!connected || characteristic == _characteristics.end()) {
      return nullptr;
    }
    return _core->bus().method_call(BLUEZ, characteristic->second.c_str(), CHARACTERISTIC, member);
  }

  std::string _why_not(const std::string& uuid) const {
    return connected ? "the device has no characteristic " + uuid : "not connected";
  }

  std::string _io_failure(const sd_bus_error* error) const {
    // Only cancel_io() passes no error without a reply; _close() builds an error with its reason,
    // and the bus reports its own.
    if (!error) {
      return "cancelled";
    }
    return dbus::is_timeout(*error)
               ? fmt::format("the display did not answer within {} s", IO_LIMIT_S)
               : failure(error);
  }

  // Sends a write or a read; its answer comes once, unless the link closes first (then with the
  // reason) or the caller gives it up.
  std::uint64_t _send_io(sd_bus_message* call, SystemBus::Reply answered) {
    // Counting starts at 1, leaving 0 to mean that nothing was sent.
    const auto id = ++_next_io;
    // References into a std::map stay valid when other entries are added, so `io` can be filled in
    // steps.
    auto& io = _ios[id];
    io.answered = std::move(answered);
    io.call = _core->bus().call(call, IO_LIMIT_S,
                                [this, id](sd_bus_message* reply, const sd_bus_error* error) {
                                  // Whoever extracts the entry, this answer, cancel_io() or
                                  // _close(), is the one that runs the callback, so it runs once.
                                  if (auto done = _ios.extract(id)) {
                                    done.mapped().answered(reply, error);
                                  }
                                });
    return id;
  }

  void _fail_connect(const std::string& error) {
    // Does nothing unless a connect is under way, which is why cancel_connect(), disconnect() and
    // release() can call it without checking.
    if (!_connecting) {
      return;
    }
    auto done = std::move(_connecting);
    _connecting = nullptr;
    // The daemon may still be connecting: it is told to let go.
    if (!_path.empty() && _core->bus().is_open()) {
      _core->bus().send(_core->bus().method_call(BLUEZ, _path.c_str(), DEVICE, "Disconnect"));
    }
    // The link is closed before the completion runs, because the completion may start a new
    // connect whose timer and watches a later _close() would wipe out.
    _close(error);
    done(error);
  }

  // Lets go of the device's watches and ends every write and read still waiting.
  void _close(const std::string& why) {
    connected = false;
    _timer.cancel();
    _pending.reset();
    _changes.reset();
    _removal.reset();
    _resolved = _replied = _resolving = false;
    _characteristics.clear();
    // The entries are moved to a local map first: a callback may call back into the link, for
    // instance to cancel another write, and must not alter the map being walked. With `connected`
    // already false, a new write from a callback is refused.
    auto ios = std::move(_ios);
    _ios.clear();
    for (auto& [id, io] : ios) {
      io.call.reset();
      // The error has no name, only the reason as its message. `why` outlives the loop, so
      // pointing at its characters is enough.
      const sd_bus_error error{nullptr, why.c_str(), 0};
      io.answered(nullptr, &error);
    }
  }

  std::shared_ptr<Core> _core;
  asio::steady_timer _timer;
  // Object path of the device, empty until the daemon's list has shown it. _close() leaves it set,
  // so it alone does not mean the link is up.
  std::string _path;
  driver::Completion _connecting;
  // The daemon reports the services as resolved; _replied means that Connect was answered, and
  // _resolving that the characteristics are being listed.
  bool _resolved = false;
  bool _replied = false;
  bool _resolving = false;
  std::map<std::string, std::string> _characteristics;  // uuid → object path
  std::map<std::uint64_t, Io> _ios;
  std::uint64_t _next_io = 0;
  SystemBus::SlotHandle _pending;
  SystemBus::SlotHandle _changes;
  SystemBus::SlotHandle _removal;
  SystemBus::SlotHandle _disconnect_call;
};

void Core::_daemon_gone(const std::string& why) {
  // A copy is walked because the completions that down() runs may create a peripheral, and add()
  // would then change _links during the loop.
  auto links = _links;
  for (auto& weak : links) {
    if (auto link = weak.lock()) {
      link->down(why);
    }
  }
}

// Owns its link; the cancel handles hold it weakly, so keeping one does not keep the device
// connected. Destroying the peripheral tells the daemon to disconnect and ends whatever is still
// waiting.
class BluezPeripheral final : public driver::Peripheral {
 public:
  BluezPeripheral(const std::shared_ptr<Core>& core, std::string address)
      : _link(std::make_shared<Link>(core, std::move(address))) {
    core->add(_link);
  }
  ~BluezPeripheral() override { _link->release(); }

  bool is_connected() const noexcept override { return _link->connected.load(); }

  driver::OperationHandle connect(double timeout_seconds, driver::Completion done) override {
    _link->connect(timeout_seconds, std::move(done));
    return std::make_unique<Cancellable>([weak = std::weak_ptr(_link)] {
      if (auto link = weak.lock()) {
        link->cancel_connect();
      }
    });
  }

  driver::OperationHandle disconnect(driver::Completion done) override {
    _link->disconnect(std::move(done));
    // A disconnect cannot be cancelled: the handle does nothing, and the completion comes with the
    // daemon's answer or after the I/O limit.
    return std::make_unique<Cancellable>([] {});
  }

  driver::OperationHandle write(std::string uuid, std::vector<std::uint8_t> data,
                                bool with_response, driver::Completion done) override {
    return io(_link->write(uuid, data, with_response, std::move(done)));
  }

  driver::OperationHandle read(std::string uuid, driver::ReadCompletion done) override {
    return io(_link->read(uuid, std::move(done)));
  }

 private:
  driver::OperationHandle io(std::uint64_t id) {
    return std::make_unique<Cancellable>([weak = std::weak_ptr(_link), id] {
      if (auto link = weak.lock()) {
        link->cancel_io(id);
      }
    });
  }

  std::shared_ptr<Link> _link;
};

class BluezDriver final : public driver::Driver {
 public:
  explicit BluezDriver(async::Executor loop) : _core(std::make_shared<Core>(std::move(loop))) {}

  driver::OperationHandle scan(double seconds, std::optional<std::string> service_uuid,
                               driver::ScanCompletion done) override {
    return start(
        std::make_shared<Scan>(_core, std::move(service_uuid), std::nullopt, std::move(done)),
        seconds);
  }

  driver::OperationHandle find(std::string address, double timeout_seconds,
                               driver::ScanCompletion done) override {
    // Finding a device is a scan with a wanted address. It ends early when the device is seen;
    // when the time runs out first it reports an empty list and no error.
    return start(std::make_shared<Scan>(_core, std::nullopt, std::move(address), std::move(done)),
                 timeout_seconds);
  }

  std::shared_ptr<driver::Peripheral> peripheral(std::string address) override {
    return std::make_shared<BluezPeripheral>(_core, std::move(address));
  }

 private:
  static driver::OperationHandle start(const std::shared_ptr<Scan>& scan, double seconds) {
    // The scan may finish inside start(), for example when the bus cannot be opened. The
    // completion has then run before the handle exists, and cancelling it has no effect.
    scan->start(seconds);
    return std::make_unique<Cancellable>([weak = std::weak_ptr(scan)] {
      if (auto scan = weak.lock()) {
        scan->finish("the scan was cancelled");
      }
    });
  }

  std::shared_ptr<Core> _core;
};

}  // namespace

std::shared_ptr<ble::driver::Driver> make_bluez_driver(async::Executor loop) {
  return std::make_shared<BluezDriver>(std::move(loop));
}

}  // namespace quavir_agent::ble
