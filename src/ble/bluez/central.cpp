#include "ble/bluez/central.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <stdexcept>
#include <variant>

#include <fmt/format.h>
#include <systemd/sd-bus.h>

#include "dbus/system_bus.hpp"

namespace quavir_agent::ble::bluez {
namespace {

using dbus::SystemBus;

// Why an operation cannot be done, in words for the log (naming the device and the operation).
using Why = std::optional<std::string>;
// How an operation ended: null when it succeeded.
using Failure = std::exception_ptr;
using Done = std::function<void(Failure)>;
using Found = std::function<void(Failure, std::vector<DiscoveredDevice>)>;
using ReadDone = std::function<void(Failure, Bytes)>;

Failure failed(const std::string& why) {
  return std::make_exception_ptr(std::runtime_error(why));
}

constexpr const char* BLUEZ = "org.bluez";
constexpr const char* ADAPTER = "org.bluez.Adapter1";
constexpr const char* DEVICE = "org.bluez.Device1";
constexpr const char* CHARACTERISTIC = "org.bluez.GattCharacteristic1";
constexpr const char* OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager";
// A call to the daemon that is not a write or a read.
constexpr async::Seconds CALL_LIMIT_S{10.0};
// Every write and read has its own limit: a display that never answers fails the write.
constexpr async::Seconds IO_LIMIT_S{5.0};

constexpr const char* ADDED_RULE =
    "type='signal',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesAdded',"
    "path='/'";
constexpr const char* REMOVED_RULE =
    "type='signal',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesRemoved',"
    "path='/'";

// The driver's own limits run on real time: the daemon does.
std::chrono::steady_clock::duration real_time(async::Seconds span) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::clamp(span, async::Seconds::zero(), async::Seconds(1e6)));
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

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
  if (!error) {
    return "the answer could not be read";
  }
  if (error->name && std::string_view(error->name) == "org.bluez.Error.NotReady") {
    return "the Bluetooth adapter is off (" + dbus::describe(*error) + ")";
  }
  return dbus::describe(*error);
}

class Link;

// The bus connection and what the driver knows of the daemon: who owns org.bluez now.
class Core : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(async::Executor loop) : loop(std::move(loop)) {}

  /// Calls `then` once the bus is open and the daemon's owner known: nothing, or why not.
  void ready(std::function<void(Why)> then) {
    if (!bus_ || !bus_->is_open()) {
      _open();
    }
    if (!bus_ || !bus_->is_open()) {
      then(why_no_bus_);
    } else if (!owner_known_) {
      waiting_.push_back(std::move(then));
    } else if (owner_.empty()) {
      then("the Bluetooth daemon (org.bluez) is not running");
    } else {
      then(std::nullopt);
    }
  }

  /// The connection of the last ready(); once one was open there always is one, perhaps closed
  /// (its calls then fail, and what is sent on it goes nowhere).
  SystemBus& bus() { return *bus_; }

  /// True when `message` comes from the daemon itself, not from another peer of the bus.
  bool from_daemon(sd_bus_message* message) const {
    return !owner_.empty() && sender_is(message, owner_);
  }

  SystemBus::SlotHandle call(const char* path, const char* interface, const char* member,
                             SystemBus::Reply answered) {
    return bus_->call(bus_->method_call(BLUEZ, path, interface, member), CALL_LIMIT_S,
                      std::move(answered));
  }

  void add(const std::shared_ptr<Link>& link) {
    std::erase_if(links_, [](const auto& weak) { return weak.expired(); });
    links_.push_back(link);
  }

  async::Executor loop;

 private:
  void _open() {
    auto fresh = SystemBus::open(loop, why_no_bus_);
    if (!fresh) {
      return;  // the lost connection, if any, stays as the closed one
    }
    // A connection that was lost is let go of on a later turn: its own dispatch may be on the
    // stack.
    asio::post(loop, [old = std::move(bus_)] {});
    bus_ = std::move(fresh);
    owner_known_ = false;
    owner_.clear();
    std::weak_ptr<Core> weak = weak_from_this();
    bus_->on_lost([weak, bus = std::weak_ptr<SystemBus>(bus_)] {
      if (auto self = weak.lock()) {
        self->owner_.clear();
        self->owner_known_ = false;
        std::string why = "the connection to the system bus was lost";
        if (auto lost = bus.lock(); lost && !lost->why_lost().empty()) {
          why += ": " + lost->why_lost();
        }
        self->_daemon_gone(why);
      }
    });
    owner_watch_ = bus_->subscribe(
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
          if (*old_owner) {
            self->owner_.clear();
            self->_daemon_gone("the Bluetooth daemon went away");
          }
          self->_known(new_owner);
        });
    sd_bus_message* lookup = bus_->method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "GetNameOwner");
    if (lookup) {
      sd_bus_message_append(lookup, "s", BLUEZ);
    }
    owner_lookup_ =
        bus_->call(lookup, CALL_LIMIT_S, [weak](sd_bus_message* reply, const sd_bus_error*) {
          const char* owner = nullptr;
          if (auto self = weak.lock()) {
            self->_known(reply && sd_bus_message_read(reply, "s", &owner) >= 0 ? owner : "");
          }
        });
  }

  void _known(std::string owner) {
    owner_ = std::move(owner);
    owner_known_ = true;
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& then : waiting) {
      ready(std::move(then));
    }
  }

  void _daemon_gone(const std::string& why);

  std::shared_ptr<SystemBus> bus_;
  std::string why_no_bus_;
  std::string owner_;
  bool owner_known_ = false;
  std::vector<std::function<void(Why)>> waiting_;
  SystemBus::SlotHandle owner_watch_;
  SystemBus::SlotHandle owner_lookup_;
  std::vector<std::weak_ptr<Link>> links_;
};

// One scan: the devices the daemon knows at its start and those it finds while it runs, in the
// order they were first seen. With `wanted`, it ends as soon as that device is seen.
class Scan : public std::enable_shared_from_this<Scan> {
 public:
  Scan(std::shared_ptr<Core> core, std::optional<std::string> service,
       std::optional<std::string> wanted, Found done)
      : core_(std::move(core)),
        service_(service ? std::optional(lower(*service)) : std::nullopt),
        wanted_(wanted ? std::optional(lower(*wanted)) : std::nullopt),
        done_(std::move(done)),
        timer_(core_->loop) {}

  void start(async::Seconds duration) {
    timer_.expires_after(real_time(duration));
    timer_.async_wait([self = shared_from_this()](boost::system::error_code error) {
      if (!error) {
        self->finish(std::nullopt);
      }
    });
    core_->ready([self = shared_from_this()](Why error) {
      if (error) {
        self->finish(std::move(error));
      } else {
        self->_list();
      }
    });
  }

  void finish(Why error) {
    if (!done_) {
      return;
    }
    auto done = std::move(done_);
    done_ = nullptr;
    timer_.cancel();
    added_.reset();
    changed_.reset();
    pending_.reset();
    if (discovering_) {
      core_->bus().send(
          core_->bus().method_call(BLUEZ, adapter_.c_str(), ADAPTER, "StopDiscovery"));
    }
    std::vector<DiscoveredDevice> found;
    for (auto& device : devices_) {
      const bool offers =
          !service_ || std::any_of(device.uuids.begin(), device.uuids.end(),
                                   [&](const auto& uuid) { return lower(uuid) == *service_; });
      if (offers && (!wanted_ || lower(device.found.address) == *wanted_)) {
        found.push_back(std::move(device.found));
      }
    }
    if (error) {
      found.clear();
    }
    done(error ? failed(*error) : nullptr, std::move(found));
  }

 private:
  struct Device {
    std::string path;
    DiscoveredDevice found;
    std::vector<std::string> uuids;
  };

  void _list() {
    std::weak_ptr<Scan> weak = weak_from_this();
    auto& bus = core_->bus();
    added_ = bus.subscribe(ADDED_RULE, [weak](sd_bus_message* message) {
      auto self = weak.lock();
      const char* path = nullptr;
      dbus::Interfaces interfaces;
      if (self && self->core_->from_daemon(message) &&
          sd_bus_message_read(message, "o", &path) >= 0 &&
          dbus::read_interfaces(message, interfaces) >= 0 && interfaces.count(DEVICE)) {
        self->_seen(path, interfaces[DEVICE]);
      }
    });
    changed_ = bus.subscribe(changed_rule("/org/bluez", true), [weak](sd_bus_message* message) {
      auto self = weak.lock();
      const char* interface = nullptr;
      dbus::Properties properties;
      if (self && self->core_->from_daemon(message) &&
          sd_bus_message_read(message, "s", &interface) >= 0 &&
          std::string_view(interface) == DEVICE &&
          dbus::read_properties(message, properties) >= 0) {
        self->_seen(sd_bus_message_get_path(message), properties);
      }
    });
    pending_ = core_->call(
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
    adapter_ = adapter->first;
    for (const auto& [path, interfaces] : objects) {
      if (const auto device = interfaces.find(DEVICE); device != interfaces.end()) {
        _seen(path, device->second);
        if (!done_) {
          return;  // found what it looked for
        }
      }
    }
    auto* filter = core_->bus().method_call(BLUEZ, adapter_.c_str(), ADAPTER, "SetDiscoveryFilter");
    if (filter) {
      if (service_) {
        sd_bus_message_append(filter, "a{sv}", 2, "Transport", "s", "le", "UUIDs", "as", 1,
                              service_->c_str());
      } else {
        sd_bus_message_append(filter, "a{sv}", 1, "Transport", "s", "le");
      }
    }
    // A daemon that takes no filter still scans: the devices are filtered here too.
    pending_ = core_->bus().call(
        filter, CALL_LIMIT_S, [self = shared_from_this()](sd_bus_message*, const sd_bus_error*) {
          // Asked for from now on: a scan that ends before the daemon answers stops it all the
          // same, or the daemon would go on discovering for as long as the agent is connected.
          self->discovering_ = true;
          self->pending_ =
              self->core_->call(self->adapter_.c_str(), ADAPTER, "StartDiscovery",
                                [self](sd_bus_message* reply, const sd_bus_error* error) {
                                  if (!reply) {
                                    self->discovering_ = false;
                                    self->finish("the scan could not start: " + failure(error));
                                  }
                                });
        });
  }

  void _seen(const std::string& path, const dbus::Properties& properties) {
    if (!done_ || adapter_.empty() || path.rfind(adapter_ + "/", 0) != 0) {
      return;
    }
    auto device = std::find_if(devices_.begin(), devices_.end(),
                               [&](const auto& known) { return known.path == path; });
    if (device == devices_.end()) {
      const auto address = dbus::text(properties, "Address");
      if (address.empty()) {
        return;  // a change of a device this scan does not know yet
      }
      device = devices_.insert(devices_.end(), Device{path, {address, {}, {}, {}}, {}});
    }
    if (properties.count("Name")) {
      auto name = dbus::text(properties, "Name");
      device->found.name = name.empty() ? std::nullopt : std::optional(std::move(name));
    }
    if (const auto rssi = dbus::number(properties, "RSSI")) {
      device->found.rssi = static_cast<int>(*rssi);
    }
    if (properties.count("UUIDs")) {
      device->uuids = dbus::texts(properties, "UUIDs");
    }
    if (wanted_ && lower(device->found.address) == *wanted_) {
      finish(std::nullopt);
    }
  }

  std::shared_ptr<Core> core_;
  std::optional<std::string> service_;
  std::optional<std::string> wanted_;
  Found done_;
  asio::steady_timer timer_;
  std::string adapter_;
  bool discovering_ = false;
  std::vector<Device> devices_;
  SystemBus::SlotHandle added_;
  SystemBus::SlotHandle changed_;
  SystemBus::SlotHandle pending_;
};

// One peripheral's link: connected once the daemon says its services are resolved and the
// characteristics are known; down when the daemon says the device disconnected, removes it, or
// goes away itself.
class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(std::shared_ptr<Core> core, std::string address)
      : address(std::move(address)), core_(std::move(core)), timer_(core_->loop) {}

  void connect(async::Seconds timeout, Done done) {
    if (connected) {
      done(nullptr);
      return;
    }
    _close("a new connection was started");
    connecting_ = std::move(done);
    std::weak_ptr<Link> weak = weak_from_this();
    timer_.expires_after(real_time(timeout));
    timer_.async_wait([weak, timeout](boost::system::error_code error) {
      if (auto self = weak.lock(); self && !error) {
        self->_fail_connect(
            fmt::format("Connecting to {} timed out after {} s", self->address, timeout.count()));
      }
    });
    core_->ready([weak, timeout](Why error) {
      auto self = weak.lock();
      if (!self || !self->connecting_) {
        return;
      }
      if (error) {
        self->_fail_connect("Could not connect to " + self->address + ": " + *error);
      } else {
        self->_find_device(timeout);
      }
    });
  }

  void cancel_connect() { _fail_connect("connecting to " + address + " was cancelled"); }

  void disconnect(Done done) {
    const bool was_up = connected || connecting_;
    connected = false;
    _fail_connect("the connection was given up");
    if (path_.empty() || !was_up) {
      _close("the link was closed");
      done(nullptr);
      return;
    }
    // The link is closed once the daemon has let go of the device, whatever it answers.
    disconnect_call_ = core_->bus().call(
        core_->bus().method_call(BLUEZ, path_.c_str(), DEVICE, "Disconnect"), IO_LIMIT_S,
        [self = shared_from_this(), done = std::move(done)](sd_bus_message*, const sd_bus_error*) {
          self->_close("the link was closed");
          done(nullptr);
        });
  }

  std::uint64_t write(const std::string& uuid, const std::vector<std::uint8_t>& data,
                      bool with_response, Done done) {
    auto* call = _io_call(uuid, "WriteValue");
    if (!call) {
      done(failed("Writing to " + address + " failed: " + _why_not(uuid)));
      return 0;
    }
    sd_bus_message_append_array(call, 'y', data.data(), data.size());
    sd_bus_message_append(call, "a{sv}", 1, "type", "s", with_response ? "request" : "command");
    return _send_io(
        call, [this, done = std::move(done)](sd_bus_message* reply, const sd_bus_error* error) {
          if (reply) {
            done(nullptr);
            return;
          }
          const auto why = "Writing to " + address + " failed: " + _io_failure(error);
          // A value of the wrong length (ATT error 0x0d) is the payload's fault, not the link's.
          done(error && error->name &&
                       std::string_view(error->name) == "org.bluez.Error.InvalidValueLength"
                   ? std::make_exception_ptr(PayloadRejected(why))
                   : failed(why));
        });
  }

  std::uint64_t read(const std::string& uuid, ReadDone done) {
    auto* call = _io_call(uuid, "ReadValue");
    if (!call) {
      done(failed("Reading from " + address + " failed: " + _why_not(uuid)), {});
      return 0;
    }
    sd_bus_message_append(call, "a{sv}", 0);
    return _send_io(
        call, [this, done = std::move(done)](sd_bus_message* reply, const sd_bus_error* error) {
          const void* bytes = nullptr;
          std::size_t size = 0;
          if (!reply) {
            done(failed("Reading from " + address + " failed: " + _io_failure(error)), {});
          } else if (sd_bus_message_read_array(reply, 'y', &bytes, &size) < 0) {
            done(failed("Reading from " + address + " failed: the answer could not be read"), {});
          } else {
            const auto* begin = static_cast<const std::uint8_t*>(bytes);
            done(nullptr, Bytes(begin, begin + size));
          }
        });
  }

  /// The caller gave up a write or a read: it ends at once, its answer is dropped.
  void cancel_io(std::uint64_t id) {
    if (auto io = ios_.extract(id)) {
      io.mapped().answered(nullptr, nullptr);
    }
  }

  /// The daemon or the bus went away: whatever the link was, it is down.
  void down(const std::string& why) {
    if (connecting_) {
      _fail_connect("Could not connect to " + address + ": " + why);
    } else {
      _close("the link to " + address + " was lost: " + why);
    }
  }

  /// The peripheral is let go of: the device is told to disconnect.
  void release() {
    if ((connected || connecting_) && !path_.empty()) {
      core_->bus().send(core_->bus().method_call(BLUEZ, path_.c_str(), DEVICE, "Disconnect"));
    }
    connected = false;
    _fail_connect("the link to " + address + " was closed");
    _close("the link to " + address + " was closed");
  }

  const std::string address;
  bool connected = false;

 private:
  struct Io {
    SystemBus::SlotHandle call;
    SystemBus::Reply answered;
  };

  void _find_device(async::Seconds timeout) {
    pending_ = core_->call(
        "/", OBJECT_MANAGER, "GetManagedObjects",
        [this, timeout](sd_bus_message* reply, const sd_bus_error* error) {
          dbus::Objects objects;
          if (!reply || dbus::read_objects(reply, objects) < 0) {
            _fail_connect("Could not connect to " + address + ": " + failure(error));
            return;
          }
          for (const auto& [path, interfaces] : objects) {
            const auto device = interfaces.find(DEVICE);
            if (device != interfaces.end() &&
                lower(dbus::text(device->second, "Address")) == lower(address)) {
              path_ = path;
              resolved_ = dbus::boolean(device->second, "Connected") &&
                          dbus::boolean(device->second, "ServicesResolved");
            }
          }
          if (path_.empty()) {
            _fail_connect("Could not connect to " + address +
                          ": the Bluetooth daemon does not know the device (not seen by a scan)");
            return;
          }
          _watch();
          pending_ = core_->bus().call(
              core_->bus().method_call(BLUEZ, path_.c_str(), DEVICE, "Connect"),
              timeout + async::Seconds(1.0),
              [this](sd_bus_message* reply, const sd_bus_error* error) {
                if (!reply &&
                    !(error && error->name &&
                      std::string_view(error->name) == "org.bluez.Error.AlreadyConnected")) {
                  _fail_connect("Could not connect to " + address + ": " + failure(error));
                  return;
                }
                replied_ = true;
                if (resolved_) {
                  _resolve();
                }
              });
        });
  }

  // Follows the device: its connection and services, and its removal.
  void _watch() {
    std::weak_ptr<Link> weak = weak_from_this();
    changes_ = core_->bus().subscribe(changed_rule(path_, false), [weak](sd_bus_message* message) {
      auto self = weak.lock();
      const char* interface = nullptr;
      dbus::Properties properties;
      if (!self || !self->core_->from_daemon(message) ||
          sd_bus_message_read(message, "s", &interface) < 0 ||
          std::string_view(interface) != DEVICE || dbus::read_properties(message, properties) < 0) {
        return;
      }
      self->_changed(properties);
    });
    removal_ = core_->bus().subscribe(REMOVED_RULE, [weak](sd_bus_message* message) {
      auto self = weak.lock();
      const char* path = nullptr;
      if (self && self->core_->from_daemon(message) &&
          sd_bus_message_read(message, "o", &path) >= 0 && self->path_ == path) {
        self->down("the device was removed");
      }
    });
  }

  void _changed(const dbus::Properties& properties) {
    const bool dropped =
        (properties.count("Connected") && !dbus::boolean(properties, "Connected")) ||
        (properties.count("ServicesResolved") && !dbus::boolean(properties, "ServicesResolved"));
    if (dropped) {
      resolved_ = false;
      if (connected || connecting_) {
        down("the device dropped the connection");
      }
      return;
    }
    if (properties.count("ServicesResolved")) {
      resolved_ = true;
      if (replied_ && connecting_) {
        _resolve();
      }
    }
  }

  // The services are resolved: the characteristics' objects, then the link is up.
  void _resolve() {
    if (resolving_) {
      return;
    }
    resolving_ = true;
    pending_ = core_->call(
        "/", OBJECT_MANAGER, "GetManagedObjects",
        [this](sd_bus_message* reply, const sd_bus_error* error) {
          resolving_ = false;
          dbus::Objects objects;
          if (!reply || dbus::read_objects(reply, objects) < 0) {
            _fail_connect("Could not connect to " + address + ": " + failure(error));
            return;
          }
          characteristics_.clear();
          for (const auto& [path, interfaces] : objects) {
            const auto characteristic = interfaces.find(CHARACTERISTIC);
            if (characteristic != interfaces.end() && path.rfind(path_ + "/", 0) == 0) {
              characteristics_[lower(dbus::text(characteristic->second, "UUID"))] = path;
            }
          }
          if (!connecting_) {
            return;
          }
          timer_.cancel();
          connected = true;
          auto done = std::move(connecting_);
          connecting_ = nullptr;
          done(nullptr);
        });
  }

  sd_bus_message* _io_call(const std::string& uuid, const char* member) {
    const auto characteristic = characteristics_.find(lower(uuid));
    if (!connected || characteristic == characteristics_.end()) {
      return nullptr;
    }
    return core_->bus().method_call(BLUEZ, characteristic->second.c_str(), CHARACTERISTIC, member);
  }

  std::string _why_not(const std::string& uuid) const {
    return connected ? "the device has no characteristic " + uuid : "not connected";
  }

  std::string _io_failure(const sd_bus_error* error) const {
    if (!error) {
      return "cancelled";
    }
    return dbus::is_timeout(*error)
               ? fmt::format("the display did not answer within {} s", IO_LIMIT_S.count())
               : failure(error);
  }

  // Sends a write or a read; its answer comes once, unless the link closes first (then with the
  // reason) or the caller gives it up.
  std::uint64_t _send_io(sd_bus_message* call, SystemBus::Reply answered) {
    const auto id = ++next_io_;
    auto& io = ios_[id];
    io.answered = std::move(answered);
    io.call = core_->bus().call(call, IO_LIMIT_S,
                                [this, id](sd_bus_message* reply, const sd_bus_error* error) {
                                  if (auto done = ios_.extract(id)) {
                                    done.mapped().answered(reply, error);
                                  }
                                });
    return id;
  }

  void _fail_connect(const std::string& error) {
    if (!connecting_) {
      return;
    }
    auto done = std::move(connecting_);
    connecting_ = nullptr;
    // The daemon may still be connecting: it is told to let go.
    if (!path_.empty() && core_->bus().is_open()) {
      core_->bus().send(core_->bus().method_call(BLUEZ, path_.c_str(), DEVICE, "Disconnect"));
    }
    _close(error);
    done(failed(error));
  }

  // Lets go of the device's watches and ends every write and read still waiting.
  void _close(const std::string& why) {
    connected = false;
    timer_.cancel();
    pending_.reset();
    changes_.reset();
    removal_.reset();
    resolved_ = replied_ = resolving_ = false;
    characteristics_.clear();
    auto ios = std::move(ios_);
    ios_.clear();
    for (auto& [id, io] : ios) {
      io.call.reset();
      const sd_bus_error error{nullptr, why.c_str(), 0};
      io.answered(nullptr, &error);
    }
  }

  std::shared_ptr<Core> core_;
  asio::steady_timer timer_;
  std::string path_;
  Done connecting_;
  bool resolved_ = false;
  bool replied_ = false;
  bool resolving_ = false;
  std::map<std::string, std::string> characteristics_;  // uuid → object path
  std::map<std::uint64_t, Io> ios_;
  std::uint64_t next_io_ = 0;
  SystemBus::SlotHandle pending_;
  SystemBus::SlotHandle changes_;
  SystemBus::SlotHandle removal_;
  SystemBus::SlotHandle disconnect_call_;
};

void Core::_daemon_gone(const std::string& why) {
  auto links = links_;
  for (auto& weak : links) {
    if (auto link = weak.lock()) {
      link->down(why);
    }
  }
}

// One operation of a scan or a link as the awaiting coroutine sees it. Everything runs on the
// loop's thread; the outcome is posted to the coroutine, never run inside the call that started
// the operation. A wait given up (cancelled) ends at once; the operation is abandoned on the
// link's side, and what it answers later is dropped.
template <class Value>
class Call : public std::enable_shared_from_this<Call<Value>> {
 public:
  using Handler = asio::any_completion_handler<void(Failure, Value)>;
  using Answer = std::function<void(Failure, Value)>;
  /// Starts the operation with the answer to give it; returns how to abandon it.
  using Start = std::function<std::function<void()>(Answer)>;

  Call(async::Executor loop, Handler handler)
      : loop_(std::move(loop)), handler_(std::move(handler)), work_(asio::make_work_guard(loop_)) {}

  void begin(const Start& start) {
    slot_ = asio::get_associated_cancellation_slot(*handler_);
    if (slot_.is_connected()) {
      slot_.assign([weak = this->weak_from_this()](asio::cancellation_type) {
        if (auto self = weak.lock()) {
          self->_abort();
        }
      });
    }
    auto abandon = start([self = this->shared_from_this()](Failure failure, Value value) {
      self->_finish(std::move(failure), std::move(value));
    });
    if (handler_) {
      abandon_ = std::move(abandon);
    }
  }

 private:
  void _abort() {
    aborted_ = true;  // whatever the operation answers to being abandoned, the wait was given up
    if (auto abandon = std::exchange(abandon_, nullptr)) {
      abandon();
    }
    _finish(nullptr, Value{});
  }

  void _finish(Failure failure, Value value) {
    if (!handler_) {
      return;  // already ended
    }
    if (aborted_) {
      failure =
          std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
    } else if (slot_.is_connected()) {
      slot_.clear();  // not from inside the slot's own handler, which is running when aborted
    }
    abandon_ = nullptr;
    external_.reset();
    work_.reset();
    asio::post(loop_, [handler = std::move(*handler_), failure = std::move(failure),
                       value = std::move(value)]() mutable {
      std::move(handler)(std::move(failure), std::move(value));
    });
    handler_.reset();
  }

  async::Executor loop_;
  std::optional<Handler> handler_;
  asio::cancellation_slot slot_;
  std::function<void()> abandon_;
  bool aborted_ = false;
  // While the daemon works the loop has work (it must not run out and return), and a test on
  // virtual time waits for it in real time.
  std::optional<asio::executor_work_guard<async::Executor>> work_;
  std::optional<async::detail::ExternalWork> external_{std::in_place};
};

// Runs one operation on the coroutine's loop: `start` receives the answer to give the operation
// and returns how to abandon it.
template <class Value>
async::Awaitable<Value> on_loop(typename Call<Value>::Start start) {
  auto loop = co_await asio::this_coro::executor;
  auto initiate = [loop, &start](auto handler) {
    std::make_shared<Call<Value>>(loop, std::move(handler))->begin(start);
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Failure, Value)>(
      initiate, asio::use_awaitable);
}

using Unit = std::monostate;

Done unit(Call<Unit>::Answer answer) {
  return [answer = std::move(answer)](Failure failure) { answer(std::move(failure), Unit{}); };
}

// Lets go of what the centrals hold on a loop's bus when the loop shuts down: it is bound to the
// loop and must not outlive it, while the central may. Registered after the loop's timer service
// and reactor, so that it shuts down first, while they still work.
class LoopHomes final : public asio::execution_context::service {
 public:
  using key_type = LoopHomes;
  static inline asio::execution_context::id id;

  explicit LoopHomes(asio::execution_context& context) : service(context) {}

  void add(const std::shared_ptr<Central::Home>& home) { homes_.push_back(home); }

 private:
  void shutdown() override;

  std::vector<std::weak_ptr<Central::Home>> homes_;
};

}  // namespace

struct Central::Home : std::enable_shared_from_this<Home> {
  /// The core for `loop`, made on first use.
  Core& on(const async::Executor& loop) {
    if (!core) {
      asio::steady_timer registers_the_reactor(loop);
      asio::use_service<LoopHomes>(asio::query(loop, asio::execution::context))
          .add(shared_from_this());
      core = std::make_shared<Core>(loop);
    }
    return *core;
  }

  std::shared_ptr<Core> core;
};

namespace {

void LoopHomes::shutdown() {
  for (auto& weak : homes_) {
    if (auto home = weak.lock()) {
      home->core.reset();
    }
  }
  homes_.clear();
}

// One peripheral's link as the display link uses it; letting go of the client tells the device
// to disconnect.
class Client final : public PlatformClient {
 public:
  Client(std::shared_ptr<Central::Home> home, std::string address)
      : home_(std::move(home)), address_(std::move(address)) {}
  ~Client() override {
    if (link_) {
      link_->release();
    }
  }

  bool is_connected() const override { return link_ && link_->connected; }

  async::Awaitable<void> connect(async::Seconds timeout) override {
    auto link = _link(co_await asio::this_coro::executor);
    Call<Unit>::Start start = [&](auto answer) {
      link->connect(timeout, unit(std::move(answer)));
      return [weak = std::weak_ptr(link)] {
        if (auto link = weak.lock()) {
          link->cancel_connect();
        }
      };
    };
    co_await on_loop<Unit>(std::move(start));
  }

  async::Awaitable<void> disconnect() override {
    auto link = _link(co_await asio::this_coro::executor);
    Call<Unit>::Start start = [&](auto answer) {
      link->disconnect(unit(std::move(answer)));
      return [] {};  // the daemon is told to let go either way
    };
    co_await on_loop<Unit>(std::move(start));
  }

  async::Awaitable<void> write(std::string characteristic_uuid, Bytes data,
                               bool with_response) override {
    auto link = _link(co_await asio::this_coro::executor);
    Call<Unit>::Start start = [&](auto answer) {
      return _io(link,
                 link->write(characteristic_uuid, data, with_response, unit(std::move(answer))));
    };
    co_await on_loop<Unit>(std::move(start));
  }

  async::Awaitable<Bytes> read(std::string characteristic_uuid) override {
    auto link = _link(co_await asio::this_coro::executor);
    Call<Bytes>::Start start = [&](auto answer) {
      return _io(link, link->read(characteristic_uuid, std::move(answer)));
    };
    co_return co_await on_loop<Bytes>(std::move(start));
  }

 private:
  std::shared_ptr<Link> _link(const async::Executor& loop) {
    if (!link_) {
      auto& core = home_->on(loop);
      link_ = std::make_shared<Link>(core.shared_from_this(), address_);
      core.add(link_);
    }
    return link_;
  }

  static std::function<void()> _io(const std::shared_ptr<Link>& link, std::uint64_t id) {
    return [weak = std::weak_ptr(link), id] {
      if (auto link = weak.lock()) {
        link->cancel_io(id);
      }
    };
  }

  std::shared_ptr<Central::Home> home_;
  std::string address_;
  std::shared_ptr<Link> link_;
};

// Runs one scan on the coroutine's loop.
async::Awaitable<std::vector<DiscoveredDevice>> run_scan(Central::Home& home,
                                                         std::optional<std::string> service,
                                                         std::optional<std::string> wanted,
                                                         async::Seconds duration) {
  auto& core = home.on(co_await asio::this_coro::executor);
  Call<std::vector<DiscoveredDevice>>::Start start = [&](auto answer) {
    auto scan = std::make_shared<Scan>(core.shared_from_this(), std::move(service),
                                       std::move(wanted), std::move(answer));
    scan->start(duration);
    return [weak = std::weak_ptr(scan)] {
      if (auto scan = weak.lock()) {
        scan->finish("the scan was cancelled");
      }
    };
  };
  co_return co_await on_loop<std::vector<DiscoveredDevice>>(std::move(start));
}

}  // namespace

Central::Central() : home_(std::make_shared<Home>()) {}

Central::~Central() = default;

async::Awaitable<std::optional<DiscoveredDevice>> Central::find_device(std::string address,
                                                                       async::Seconds timeout) {
  auto found = co_await run_scan(*home_, std::nullopt, std::move(address), timeout);
  if (found.empty()) {
    co_return std::nullopt;
  }
  co_return std::move(found.front());
}

async::Awaitable<std::vector<DiscoveredDevice>> Central::scan(
    async::Seconds duration, std::optional<std::string> service_uuid) {
  co_return co_await run_scan(*home_, std::move(service_uuid), std::nullopt, duration);
}

std::shared_ptr<PlatformClient> Central::client_for(const DiscoveredDevice& device) {
  return client_for_address(device.address);
}

std::shared_ptr<PlatformClient> Central::client_for_address(const std::string& address) {
  return std::make_shared<Client>(home_, address);
}

}  // namespace quavir_agent::ble::bluez
