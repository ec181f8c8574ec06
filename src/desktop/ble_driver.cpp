/*
 * Runs Bluetooth LE scans and device links on Qt Bluetooth for callers that may be on other
 * threads. An operation packs its arguments into a lambda, posts it to the Qt thread and returns a
 * handle whose cancel() posts another one. A scan's state is shared by its slots and its handle; a
 * link's state lives in a core shared by the peripheral and the lambdas it posts. Connecting must
 * have discovered the services before a read or write can find its characteristic. A stored
 * completion is taken out of its place before it is called, so competing answers, time-outs and
 * cancellations give one result.
 */
#include "desktop/ble_driver.hpp"

#include <QBluetoothDeviceDiscoveryAgent>
#include <QBluetoothDeviceInfo>
#include <QLowEnergyController>
#include <QLowEnergyService>
#include <QTimer>
#if defined(Q_OS_LINUX)
#include <QDBusConnection>
#include <QDBusServiceWatcher>
#endif
#include <atomic>
#include <deque>
#include <map>
#include <vector>

namespace quavir_agent::desktop {
namespace {

namespace driver = ble::driver;

std::string text(const QString& value) {
  return value.toStdString();
}

QString qtext(const std::string& value) {
  return QString::fromStdString(value);
}

// QString::number drops trailing zeros: 2.5 reads "2.5" and 10.0 reads "10", where std::to_string
// would give "10.000000".
std::string seconds_text(driver::Seconds span) {
  return QString::number(span.count()).toStdString();
}

// The address in the platform's form; on macOS, where Qt hides addresses, the device's UUID.
std::string address_of(const QBluetoothDeviceInfo& info) {
  if (!info.address().isNull()) {
    return text(info.address().toString());
  }
  // Without braces, this is the text that device_info() turns back into a UUID on Apple platforms.
  return text(info.deviceUuid().toString(QUuid::WithoutBraces));
}

driver::FoundDevice found_device(const QBluetoothDeviceInfo& info) {
  driver::FoundDevice device;
  device.address = address_of(info);
  device.name = text(info.name());
  // BlueZ names a nameless device after its address, with dashes.
  if (QString(info.name()).replace('-', ':').compare(qtext(device.address), Qt::CaseInsensitive) ==
      0) {
    // The comparison works on a copy of the name: one that starts "AA-BB" is compared as "AA:BB",
    // while a real name that contains dashes is kept as it was.
    device.name.clear();
  }
  // Qt reports a missing signal strength as 0.
  if (info.rssi() != 0) {
    device.rssi = info.rssi();
  }
  return device;
}

// Rebuilds from the address text what createCentral() needs, so a link does not depend on the scan
// that found the device. The text must have the form address_of() gives on the same platform.
QBluetoothDeviceInfo device_info(const std::string& address) {
#if defined(Q_OS_MACOS) || defined(Q_OS_IOS)
  QBluetoothDeviceInfo info(QBluetoothUuid(qtext(address)), QString(), 0);
#else
  QBluetoothDeviceInfo info(QBluetoothAddress(qtext(address)), QString(), 0);
#endif
  info.setCoreConfigurations(QBluetoothDeviceInfo::LowEnergyCoreConfiguration);
  return info;
}

// Runs `action` on the Qt thread when the caller cancels.
class QtOperation final : public driver::Operation {
 public:
  QtOperation(std::shared_ptr<QtThread> thread, std::function<void()> action)
      : thread_(std::move(thread)), action_(std::move(action)) {}
  // Since this is noexcept, an exception that got out would end the program. action_ is kept, so
  // cancelling twice posts it twice; the actions used here then find nothing left to end.
  // Destroying the handle does not cancel anything.
  void cancel() noexcept override {
    try {
      thread_->post(action_);
    } catch (...) {
      // Nothing to do: the operation then ends on its own.
    }
  }

 private:
  std::shared_ptr<QtThread> thread_;
  std::function<void()> action_;
};

// One scan, on the Qt thread.
struct Scan {
  driver::ScanCompletion done;
  QBluetoothDeviceDiscoveryAgent* agent = nullptr;
  // Tells start_agent() about a cancellation that reached the Qt thread before the scan did.
  bool cancelled = false;

  // Ends the scan with whichever comes first of result, error and cancellation; later calls find
  // `done` empty and return. The completion runs last, when the agent has already been let go.
  void finish(driver::Error error, std::vector<driver::FoundDevice> devices = {}) {
    if (!done) {
      return;
    }
    auto completion = std::move(done);
    // A moved-from function need not test as empty, and the check above relies on that.
    done = nullptr;
    if (agent) {
      // The slots go before stop(), whose canceled signal would otherwise come back into finish().
      // deleteLater() is needed because this often runs inside one of the agent's own signals.
      agent->disconnect();
      agent->stop();
      agent->deleteLater();
      agent = nullptr;
    }
    completion(std::move(error), std::move(devices));
  }
};

// An operation of a peripheral that waits for Qt to answer.
struct PendingIo {
  // One of the two is set, by write() or read(), and tells _answered() which kind of result to
  // give.
  driver::Completion written;
  driver::ReadCompletion read;

  void fail(const std::string& error) {
    if (written) {
      written(error);
    } else if (read) {
      read(error, {});
    }
  }
};

// A peripheral's state, on the Qt thread (except `connected`).
class PeripheralCore : public std::enable_shared_from_this<PeripheralCore> {
 public:
  PeripheralCore(QtThread& thread, std::string address)
      : address(std::move(address)), thread_(thread) {}

  // Keeps `done` in connecting_ until _connected() or _fail_connect() takes it. A link that is
  // already up answers at once; otherwise _close() first lets go of any earlier controller, so its
  // waiting reads and writes fail instead of hanging.
  void connect(driver::Seconds timeout, driver::Completion done) {
    if (controller_ && connected) {
      done(std::nullopt);
      return;
    }
    _close("a new connection was started");
    connecting_ = std::move(done);
    auto* controller = QLowEnergyController::createCentral(device_info(address), thread_.context());
    controller_ = controller;
    // Weak, because a strong pointer in the controller's slots would keep the core alive for as
    // long as the core keeps the controller.
    std::weak_ptr<PeripheralCore> weak = shared_from_this();
    // The link alone does not complete the connect: this starts service discovery, whose end leads
    // to _discover_details().
    QObject::connect(controller, &QLowEnergyController::connected, controller,
                     [controller] { controller->discoverServices(); });
    QObject::connect(controller, &QLowEnergyController::discoveryFinished, controller, [weak] {
      if (auto self = weak.lock()) {
        self->_discover_details();
      }
    });
    QObject::connect(controller, &QLowEnergyController::errorOccurred, controller,
                     [weak, controller](QLowEnergyController::Error) {
                       if (auto self = weak.lock()) {
                         // The error text is read before _fail_connect() lets go of the
                         // controller. Once connected, connecting_ is empty and this does nothing;
                         // a drop is then noticed through the state.
                         self->_fail_connect("Could not connect to " + self->address + ": " +
                                             text(controller->errorString()));
                       }
                     });
    // Qt reports a drop by its state; disconnected() does not come for every kind of drop.
    QObject::connect(controller, &QLowEnergyController::stateChanged, controller,
                     [weak](QLowEnergyController::ControllerState state) {
                       if (auto self = weak.lock();
                           self && state == QLowEnergyController::UnconnectedState) {
                         self->_link_down();
                       }
                     });
#if defined(Q_OS_LINUX)
    // Qt does not notice the Bluetooth daemon going away: its objects for the link then stand for
    // nothing, and it skips every write without a word. The link is down when the daemon goes.
    auto* daemon = new QDBusServiceWatcher(
        QStringLiteral("org.bluez"), QDBusConnection::systemBus(),
        QDBusServiceWatcher::WatchForUnregistration | QDBusServiceWatcher::WatchForOwnerChange,
        controller);
    QObject::connect(daemon, &QDBusServiceWatcher::serviceOwnerChanged, controller,
                     [weak](const QString&, const QString& old_owner, const QString&) {
                       // An empty old owner means the daemon has just appeared, which ends no
                       // link. A stop and a restart both have an old owner.
                       if (auto self = weak.lock(); self && !old_owner.isEmpty()) {
                         self->_link_down();
                       }
                     });
#endif
    // Qt has no connect time-out of its own.
    QTimer::singleShot(static_cast<int>(timeout.count() * 1000.0), controller, [weak, timeout] {
      // The timer has the controller as its context and is dropped with it. If it fires after a
      // successful connect, connecting_ is empty and the link stays up.
      if (auto self = weak.lock()) {
        self->_fail_connect("Connecting to " + self->address + " timed out after " +
                            seconds_text(timeout) + " s");
      }
    });
    // Comes last so that the slots and the timer are in place for any signal it causes.
    controller->connectToDevice();
  }

  // Has no effect on an established link, since connecting_ is empty by then.
  void cancel_connect() {
    _fail_connect("connecting to " + address + " was cancelled");
  }

  // Clears `connected` first, so reads and writes are refused from here on although the link still
  // takes time to go down. `done` gets success even if the link ends by being lost, because
  // _close() answers every waiting disconnect that way.
  void disconnect(driver::Completion done) {
    connected = false;
    if (!controller_ || controller_->state() == QLowEnergyController::UnconnectedState) {
      _close("the link was closed");
      done(std::nullopt);
      return;
    }
    // Queued before the request, so that _close() finds it even if the state changes during the
    // call below.
    disconnecting_.push_back(std::move(done));
    controller_->disconnectFromDevice();
    // BlueZ answers at once; a stack that never does must not hold the caller.
    std::weak_ptr<PeripheralCore> weak = shared_from_this();
    QTimer::singleShot(5000, controller_, [weak] {
      if (auto self = weak.lock()) {
        self->_link_down();
      }
    });
  }

  void write(const std::string& uuid, const QByteArray& data, bool with_response,
             driver::Completion done) {
    auto [service, characteristic] = _find(uuid);
    if (!service) {
      done("Writing to " + address + " failed: " + _why_not_found(uuid));
      return;
    }
    if (!with_response) {
      // Qt tells nothing of a write without response that worked: it is done once handed over.
      service->writeCharacteristic(characteristic, data, QLowEnergyService::WriteWithoutResponse);
      done(std::nullopt);
      return;
    }
    // Queued before the request goes out, so that an answer or error raised during the call finds
    // its entry.
    pending_[service].push_back({std::move(done), nullptr});
    service->writeCharacteristic(characteristic, data, QLowEnergyService::WriteWithResponse);
  }

  void read(const std::string& uuid, driver::ReadCompletion done) {
    auto [service, characteristic] = _find(uuid);
    if (!service) {
      done("Reading from " + address + " failed: " + _why_not_found(uuid), {});
      return;
    }
    pending_[service].push_back({nullptr, std::move(done)});
    service->readCharacteristic(characteristic);
  }

  /// Ends everything: the peripheral is gone.
  void close() {
    _close("the link to " + address + " was closed");
  }

  const std::string address;
  // Atomic because is_connected() reads it without going through the Qt thread. Only _connected()
  // sets it to true.
  std::atomic<bool> connected{false};

 private:
  // Gives the first match in the order the services were discovered, so if two services carry the
  // same characteristic UUID, the earlier one is used. A null service means no match or no link;
  // _why_not_found() tells the two apart.
  std::pair<QLowEnergyService*, QLowEnergyCharacteristic> _find(const std::string& uuid) const {
    if (!connected) {
      return {nullptr, {}};
    }
    const QBluetoothUuid wanted(qtext(uuid));
    for (auto* service : services_) {
      auto characteristic = service->characteristic(wanted);
      if (characteristic.isValid()) {
        return {service, characteristic};
      }
    }
    return {nullptr, {}};
  }

  std::string _why_not_found(const std::string& uuid) const {
    return connected ? "the device has no characteristic " + uuid : "not connected";
  }

  // Makes an object for each service and asks for its characteristics. The count starts at the
  // full number, so an early answer cannot complete the connect: with 3 services, one of which
  // yields no object, it falls to 2, and the other two reports bring it to 0.
  void _discover_details() {
    const auto uuids = controller_->services();
    std::weak_ptr<PeripheralCore> weak = shared_from_this();
    details_pending_ = static_cast<int>(uuids.size());
    for (const auto& uuid : uuids) {
      // The controller is the parent and deletes the service with itself, which is why _close()
      // only clears the list.
      auto* service = controller_->createServiceObject(uuid, controller_);
      if (!service) {
        --details_pending_;
        continue;
      }
      services_.push_back(service);
      QObject::connect(service, &QLowEnergyService::stateChanged, service,
                       [weak](QLowEnergyService::ServiceState state) {
                         if (auto self = weak.lock();
                             self && state == QLowEnergyService::RemoteServiceDiscovered) {
                           self->_detail_done();
                         }
                       });
      QObject::connect(service, &QLowEnergyService::characteristicWritten, service,
                       [weak, service](const QLowEnergyCharacteristic&, const QByteArray&) {
                         if (auto self = weak.lock()) {
                           self->_answered(service, std::nullopt, {});
                         }
                       });
      QObject::connect(service, &QLowEnergyService::characteristicRead, service,
                       [weak, service](const QLowEnergyCharacteristic&, const QByteArray& value) {
                         if (auto self = weak.lock()) {
                           self->_answered(service, std::nullopt, value);
                         }
                       });
      QObject::connect(service, &QLowEnergyService::errorOccurred, service,
                       [weak, service](QLowEnergyService::ServiceError error) {
                         if (auto self = weak.lock()) {
                           self->_service_error(service, error);
                         }
                       });
      // Lists the characteristics without reading their values; read() fetches a value when it is
      // asked for.
      service->discoverDetails(QLowEnergyService::SkipValueDiscovery);
    }
    // Covers a device with no services, or none that yields an object, where no slot would ever
    // report. If the connect has already completed, _connected() returns at once.
    if (details_pending_ == 0) {
      _connected();
    }
  }

  void _detail_done() {
    // connecting_ is tested first, so a report that comes after the attempt has ended leaves the
    // count alone.
    if (connecting_ && --details_pending_ <= 0) {
      _connected();
    }
  }

  void _connected() {
    if (!connecting_) {
      return;
    }
    // Set before the completion runs, so that it can read or write straight away.
    connected = true;
    auto done = std::move(connecting_);
    connecting_ = nullptr;
    done(std::nullopt);
  }

  // During a connect, an error counts as that service's report, so one unreadable service does not
  // fail the whole connect. Afterwards it goes to the oldest operation waiting on the service.
  void _service_error(QLowEnergyService* service, QLowEnergyService::ServiceError error) {
    if (connecting_) {
      _detail_done();  // a service whose details cannot be read is left out
      return;
    }
    const char* what = error == QLowEnergyService::CharacteristicWriteError ? "the write failed"
                       : error == QLowEnergyService::CharacteristicReadError
                           ? "the read failed"
                           : "the operation failed";
    _answered(service, "Talking to " + address + ": " + what, {});
  }

  // Qt answers the operations of a service in the order they were asked.
  void _answered(QLowEnergyService* service, driver::Error error, const QByteArray& value) {
    auto& queue = pending_[service];
    if (queue.empty()) {
      return;  // a write without response that failed: nobody waits for it any more
    }
    // Taken off the queue before its completion runs, as that may queue another operation or close
    // the link. Closing empties pending_ and would leave `queue` dangling, so it is not touched
    // after the pop.
    auto io = std::move(queue.front());
    queue.pop_front();
    if (error) {
      io.fail(*error);
    } else if (io.written) {
      io.written(std::nullopt);
    } else if (io.read) {
      io.read(std::nullopt, std::vector<std::uint8_t>(value.begin(), value.end()));
    }
  }

  // Does nothing unless a connect is under way, so of an error, a drop, a time-out and a
  // cancellation only the first is reported. `done` comes after _close(), since it may start a new
  // connect that must not be torn down here.
  void _fail_connect(const std::string& error) {
    if (!connecting_) {
      return;
    }
    auto done = std::move(connecting_);
    connecting_ = nullptr;
    _close(error);
    done(error);
  }

  // Reached from a state change, the daemon's disappearance or the disconnect timer. During a
  // connect it becomes that connect's failure; otherwise the waiting reads and writes fail.
  void _link_down() {
    connected = false;
    if (connecting_) {
      _fail_connect("Could not connect to " + address + ": the device dropped the connection");
      return;
    }
    _close("the link to " + address + " was lost");
  }

  // Lets go of the controller and ends every operation still waiting.
  void _close(const std::string& why) {
    connected = false;
    // The waiting operations move to locals before any completion runs, because a completion may
    // start new ones, and those must not be ended by the loops below.
    auto pending = std::move(pending_);
    pending_.clear();
    auto disconnecting = std::move(disconnecting_);
    disconnecting_.clear();
    services_.clear();
    if (controller_) {
      auto* controller = controller_;
      controller_ = nullptr;
      // The slots go first: disconnectFromDevice() changes the state, which would otherwise lead
      // through _link_down() back into this method.
      controller->disconnect();
      if (controller->state() != QLowEnergyController::UnconnectedState) {
        controller->disconnectFromDevice();
      }
      // Deferred because this often runs inside one of the controller's own signals.
      controller->deleteLater();
    }
    for (auto& [service, queue] : pending) {
      for (auto& io : queue) {
        io.fail(why);
      }
    }
    for (auto& done : disconnecting) {
      done(std::nullopt);
    }
  }

  QtThread& thread_;
  QLowEnergyController* controller_ = nullptr;
  std::vector<QLowEnergyService*> services_;
  // Operations waiting for an answer, oldest first, for each service. After a write and then a
  // read on one service, the first answer goes to the write and the second to the read.
  std::map<QLowEnergyService*, std::deque<PendingIo>> pending_;
  // Set only while a connect is under way; the other methods use it to tell that phase from an
  // established link.
  driver::Completion connecting_;
  std::vector<driver::Completion> disconnecting_;
  int details_pending_ = 0;
};

class QtPeripheral final : public driver::Peripheral {
 public:
  QtPeripheral(std::shared_ptr<QtThread> thread, std::string address)
      : thread_(std::move(thread)),
        core_(std::make_shared<PeripheralCore>(*thread_, std::move(address))) {}

  // Posted rather than closed here, since the Qt objects belong to the Qt thread. The lambda holds
  // the core until it has run.
  ~QtPeripheral() override {
    thread_->post([core = core_] { core->close(); });
  }

  bool is_connected() const noexcept override { return core_->connected.load(); }

  driver::OperationHandle connect(driver::Seconds timeout, driver::Completion done) override {
    thread_->post([core = core_, timeout, done = std::move(done)]() mutable {
      core->connect(timeout, std::move(done));
    });
    return operation([core = core_] { core->cancel_connect(); });
  }

  driver::OperationHandle disconnect(driver::Completion done) override {
    thread_->post(
        [core = core_, done = std::move(done)]() mutable { core->disconnect(std::move(done)); });
    // An empty action: cancelling a disconnect, write or read changes nothing, and it still runs
    // to its answer.
    return operation([] {});
  }

  driver::OperationHandle write(std::string uuid, std::vector<std::uint8_t> data,
                                bool with_response, driver::Completion done) override {
    thread_->post([core = core_, uuid = std::move(uuid), data = std::move(data), with_response,
                   done = std::move(done)]() mutable {
      const QByteArray bytes(reinterpret_cast<const char*>(data.data()),
                             static_cast<qsizetype>(data.size()));
      core->write(uuid, bytes, with_response, std::move(done));
    });
    return operation([] {});
  }

  driver::OperationHandle read(std::string uuid, driver::ReadCompletion done) override {
    thread_->post([core = core_, uuid = std::move(uuid), done = std::move(done)]() mutable {
      core->read(uuid, std::move(done));
    });
    return operation([] {});
  }

 private:
  driver::OperationHandle operation(std::function<void()> action) const {
    return std::make_unique<QtOperation>(thread_, std::move(action));
  }

  // Must stay declared before core_, whose initializer dereferences it.
  std::shared_ptr<QtThread> thread_;
  std::shared_ptr<PeripheralCore> core_;
};

class QtBleDriver final : public driver::Driver {
 public:
  explicit QtBleDriver(std::shared_ptr<QtThread> thread) : thread_(std::move(thread)) {}

  // Runs for the whole time and filters at the end: with a service UUID only devices that list it
  // are returned, without one all are.
  driver::OperationHandle scan(driver::Seconds seconds, std::optional<std::string> service_uuid,
                               driver::ScanCompletion done) override {
    auto scan = std::make_shared<Scan>();
    scan->done = std::move(done);
    std::optional<QBluetoothUuid> service;
    if (service_uuid) {
      service = QBluetoothUuid(qtext(*service_uuid));
    }
    thread_->post([thread = thread_.get(), scan, seconds, service] {
      auto* agent = start_agent(*thread, scan, seconds);
      if (!agent) {
        return;
      }
      QObject::connect(agent, &QBluetoothDeviceDiscoveryAgent::finished, agent,
                       [scan, agent, service] {
                         std::vector<driver::FoundDevice> devices;
                         for (const auto& info : agent->discoveredDevices()) {
                           if (!service || info.serviceUuids().contains(*service)) {
                             devices.push_back(found_device(info));
                           }
                         }
                         scan->finish(std::nullopt, std::move(devices));
                       });
      agent->start(QBluetoothDeviceDiscoveryAgent::LowEnergyMethod);
    });
    return cancel_scan(scan);
  }

  // Ends at the first device with this address, in either letter case. If the time runs out first,
  // the result is an empty list and no error, so callers must check the list.
  driver::OperationHandle find(std::string address, driver::Seconds timeout,
                               driver::ScanCompletion done) override {
    auto scan = std::make_shared<Scan>();
    scan->done = std::move(done);
    thread_->post([thread = thread_.get(), scan, timeout, address = qtext(address)] {
      auto* agent = start_agent(*thread, scan, timeout);
      if (!agent) {
        return;
      }
      QObject::connect(agent, &QBluetoothDeviceDiscoveryAgent::deviceDiscovered, agent,
                       [scan, address](const QBluetoothDeviceInfo& info) {
                         auto device = found_device(info);
                         if (qtext(device.address).compare(address, Qt::CaseInsensitive) == 0) {
                           scan->finish(std::nullopt, {std::move(device)});
                         }
                       });
      QObject::connect(agent, &QBluetoothDeviceDiscoveryAgent::finished, agent,
                       [scan] { scan->finish(std::nullopt); });
      agent->start(QBluetoothDeviceDiscoveryAgent::LowEnergyMethod);
    });
    return cancel_scan(scan);
  }

  // Does not connect yet. Each call makes a separate core, so two peripherals for one address
  // share no state.
  std::shared_ptr<driver::Peripheral> peripheral(std::string address) override {
    return std::make_shared<QtPeripheral>(thread_, std::move(address));
  }

 private:
  // A discovery agent for `scan`, or null when the scan was cancelled before it began.
  // The slots hold the scan, and Qt holds a slot while it runs.
  static QBluetoothDeviceDiscoveryAgent* start_agent(QtThread& thread,
                                                     const std::shared_ptr<Scan>& scan,
                                                     driver::Seconds seconds) {
    if (scan->cancelled) {
      // The cancellation has already answered, so this finds `done` empty.
      scan->finish("the scan was cancelled");
      return nullptr;
    }
    auto* agent = new QBluetoothDeviceDiscoveryAgent(thread.context());
    scan->agent = agent;
    // At least 1 ms, because Qt takes 0 as no limit: 2.5 s gives 2500, while 0.0004 s would be cut
    // to 0 and scan without end.
    agent->setLowEnergyDiscoveryTimeout(std::max(1, static_cast<int>(seconds.count() * 1000.0)));
    QObject::connect(agent, &QBluetoothDeviceDiscoveryAgent::errorOccurred, agent,
                     [scan, agent](QBluetoothDeviceDiscoveryAgent::Error) {
                       scan->finish(text(agent->errorString()));
                     });
    QObject::connect(agent, &QBluetoothDeviceDiscoveryAgent::canceled, agent,
                     [scan] { scan->finish("the scan was cancelled"); });
    return agent;
  }

  driver::OperationHandle cancel_scan(std::shared_ptr<Scan> scan) const {
    return std::make_unique<QtOperation>(thread_, [scan] {
      // The flag matters when this runs before the scan's own lambda: it keeps start_agent() from
      // creating an agent that nobody waits for.
      scan->cancelled = true;
      scan->finish("the scan was cancelled");
    });
  }

  std::shared_ptr<QtThread> thread_;
};

}  // namespace

std::shared_ptr<ble::driver::Driver> make_qt_ble_driver(std::shared_ptr<QtThread> thread) {
  return std::make_shared<QtBleDriver>(std::move(thread));
}

}  // namespace quavir_agent::desktop
