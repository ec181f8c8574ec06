#!/usr/bin/python3
"""A fake Bluetooth daemon: owns org.bluez on a private D-Bus bus, for tests and for trying the agent.

It serves what a BlueZ client uses: the ObjectManager at "/", one adapter
(org.bluez.Adapter1 at /org/bluez/hci0), and the devices of a JSON configuration file
(org.bluez.Device1), each with, when it is a display, a GATT service with a payload
characteristic (org.bluez.GattService1, org.bluez.GattCharacteristic1) and a battery service.

The configuration is read again for every call, so a test can change the switches while the
daemon runs:

  {"powered": true,               # the adapter's power; watched, so switching it acts at once
   "devices": [{"address": "C0:FF:EE:00:00:01", "name": "QUAVIR", "rssi": -40,
                "display": true, "battery": 77}],
   "refuse_connect": false,      # Connect fails ("Software caused connection abort")
   "never_resolve": false,       # connects, but ServicesResolved never turns true
   "drop_after_writes": 0,       # the link drops after that many writes (0: never)
   "fail_writes": false,         # WriteValue fails
   "hang_writes": false,         # WriteValue is recorded and never answered
   "max_write_length": 0,        # longer values are refused as BlueZ does (0: no limit)
   "faults": {"seed": 7, "rate": 0.3}}  # misbehave at random (below)

With "faults", the daemon misbehaves on a schedule drawn from the seed: connections refused or
never resolved, writes failed or the link dropped in the middle of one, battery reads failed, and
every second, by chance, every link dropped or the adapter switched off for a moment. Each fault
is recorded as {"fault": kind}.

Devices appear when a discovery starts (and stay known, as BlueZ keeps them). Powering the
adapter off drops every link, as BlueZ does; while it is off, discovery and connections fail. Every call that
matters is appended to the record file as one JSON line: discovery, connect, disconnect, write
(with its bytes in hex and its type, "request" or "command"), read. SIGUSR1 drops every link.

Prints "READY" on standard output once it owns org.bluez.

To try `quavir-agent --scan` against it by hand:

  dbus-daemon --config-file=tests/support/fake_bluez_bus.conf --print-address --nofork &
  # prints the bus address, e.g. unix:path=/tmp/dbus-XXXX,guid=...
  python3 tests/support/fake_bluez.py --bus <address> --config devices.json --record calls.jsonl &
  DBUS_SYSTEM_BUS_ADDRESS=<address> quavir-agent --scan

Needs python3-dbus and python3-gi.
"""

import argparse
import json
import random
import signal
import time
import sys

import dbus
import dbus.exceptions
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager"
PROPERTIES = "org.freedesktop.DBus.Properties"
ADAPTER = "org.bluez.Adapter1"
DEVICE = "org.bluez.Device1"
SERVICE = "org.bluez.GattService1"
CHARACTERISTIC = "org.bluez.GattCharacteristic1"

ADAPTER_PATH = "/org/bluez/hci0"
DISPLAY_SERVICE = "a1b2c3d4-e5f6-7890-abcd-ef1234567891"
DISPLAY_CHARACTERISTIC = "a1b2c3d4-e5f6-7890-abcd-ef1234567892"
BATTERY_SERVICE = "0000180f-0000-1000-8000-00805f9b34fb"
BATTERY_LEVEL = "00002a19-0000-1000-8000-00805f9b34fb"


class Failed(dbus.exceptions.DBusException):
    _dbus_error_name = "org.bluez.Error.Failed"


class NotConnected(dbus.exceptions.DBusException):
    _dbus_error_name = "org.bluez.Error.NotConnected"


class InvalidValueLength(dbus.exceptions.DBusException):
    _dbus_error_name = "org.bluez.Error.InvalidValueLength"


class Daemon:
    def __init__(self, bus, config_path, record_path):
        self.bus = bus
        self.config_path = config_path
        self.record_path = record_path
        self.objects = {}  # path -> BluezObject
        self.root = Root(self)
        self.adapter = Adapter(self)
        self.devices = {}  # address -> Device
        self.rng = None
        self.off_until = 0.0  # the end of an outage of the adapter that a fault began

    def config(self):
        with open(self.config_path, encoding="utf-8") as f:
            return json.load(f)

    def record(self, entry):
        with open(self.record_path, "a", encoding="utf-8") as out:
            out.write(json.dumps(entry) + "\n")

    def export(self, obj):
        self.objects[obj.path] = obj
        self.root.InterfacesAdded(dbus.ObjectPath(obj.path), obj.all_properties())

    def unexport(self, obj):
        if self.objects.pop(obj.path, None) is None:
            return
        self.root.InterfacesRemoved(dbus.ObjectPath(obj.path), dbus.Array(list(obj.interfaces), "s"))
        obj.remove_from_connection()

    def discover(self):
        for entry in self.config().get("devices", []):
            address = entry["address"].upper()
            device = self.devices.get(address)
            if device is None:
                device = Device(self, entry)
                self.devices[address] = device
                self.export(device)
            elif "rssi" in entry:
                device.set(DEVICE, "RSSI", dbus.Int16(entry["rssi"]))
        return False

    def drop_all(self):
        for device in self.devices.values():
            if device.get(DEVICE, "Connected"):
                device.drop()

    def powered(self):
        return bool(self.config().get("powered", True)) and time.monotonic() >= self.off_until

    def fault(self, chance, kind):
        """True, and recorded, when the fault schedule says this call misbehaves as `kind`."""
        faults = self.config().get("faults")
        if not faults:
            return False
        if self.rng is None:
            self.rng = random.Random(faults.get("seed", 1))
        if self.rng.random() >= faults.get("rate", 0.3) * chance:
            return False
        self.record({"fault": kind})
        return True

    def watch_faults(self):
        try:
            if self.fault(0.15, "drop_links"):
                self.drop_all()
            elif self.fault(0.1, "adapter_off"):
                self.off_until = time.monotonic() + self.rng.uniform(1.0, 3.0)
        except (OSError, ValueError):
            pass
        return True

    def watch_power(self):
        try:
            on = self.powered()
        except (OSError, ValueError):
            return True  # a configuration being replaced; the next look will do
        if on != bool(self.adapter.get(ADAPTER, "Powered")):
            self.record({"call": "powered", "on": on})
            if not on:
                for device in self.devices.values():
                    if device.get(DEVICE, "Connected"):
                        device._disconnected()
                if self.adapter.get(ADAPTER, "Discovering"):
                    self.adapter.set(ADAPTER, "Discovering", dbus.Boolean(False))
            self.adapter.set(ADAPTER, "Powered", dbus.Boolean(on))
        return True


class BluezObject(dbus.service.Object):
    """An object with properties on some interfaces, and the Properties interface over them."""

    def __init__(self, daemon, path, interfaces):
        super().__init__(daemon.bus, path)
        self.daemon = daemon
        self.path = path
        self.interfaces = interfaces  # name -> {property: value}

    def all_properties(self):
        return dbus.Dictionary({name: dbus.Dictionary(props, signature="sv")
                                for name, props in self.interfaces.items()}, signature="sa{sv}")

    def get(self, interface, name):
        return self.interfaces[interface].get(name)

    def set(self, interface, name, value):
        self.interfaces[interface][name] = value
        self.PropertiesChanged(interface, dbus.Dictionary({name: value}, signature="sv"),
                               dbus.Array([], "s"))

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        try:
            return self.interfaces[interface][name]
        except KeyError:
            raise dbus.exceptions.DBusException(
                "No such property " + name, name="org.freedesktop.DBus.Error.InvalidArgs")

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return dbus.Dictionary(self.interfaces.get(interface, {}), signature="sv")

    @dbus.service.method(PROPERTIES, in_signature="ssv")
    def Set(self, interface, name, value):
        self.set(interface, name, value)

    @dbus.service.signal(PROPERTIES, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass


class Root(dbus.service.Object):
    def __init__(self, daemon):
        super().__init__(daemon.bus, "/")
        self.daemon = daemon

    @dbus.service.method(OBJECT_MANAGER, out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        return dbus.Dictionary({dbus.ObjectPath(path): obj.all_properties()
                                for path, obj in self.daemon.objects.items()},
                               signature="oa{sa{sv}}")

    @dbus.service.signal(OBJECT_MANAGER, signature="oa{sa{sv}}")
    def InterfacesAdded(self, path, interfaces):
        pass

    @dbus.service.signal(OBJECT_MANAGER, signature="oas")
    def InterfacesRemoved(self, path, interfaces):
        pass


class Adapter(BluezObject):
    def __init__(self, daemon):
        super().__init__(daemon, ADAPTER_PATH, {ADAPTER: {
            "Address": "00:1A:7D:DA:71:13", "AddressType": "public", "Name": "fake",
            "Alias": "fake", "Class": dbus.UInt32(0), "Powered": dbus.Boolean(True),
            "Discoverable": dbus.Boolean(False), "Pairable": dbus.Boolean(False),
            "Discovering": dbus.Boolean(False), "UUIDs": dbus.Array([], "s"),
            "Modalias": "usb:fake"}})
        daemon.objects[self.path] = self
        self.interfaces[ADAPTER]["Powered"] = dbus.Boolean(daemon.config().get("powered", True))

    @dbus.service.method(ADAPTER)
    def StartDiscovery(self):
        if not self.daemon.powered():
            raise dbus.exceptions.DBusException("Resource Not Ready",
                                                name="org.bluez.Error.NotReady")
        self.daemon.record({"call": "discovery"})
        self.set(ADAPTER, "Discovering", dbus.Boolean(True))
        GLib.timeout_add(100, self.daemon.discover)

    @dbus.service.method(ADAPTER)
    def StopDiscovery(self):
        self.set(ADAPTER, "Discovering", dbus.Boolean(False))

    @dbus.service.method(ADAPTER, in_signature="a{sv}")
    def SetDiscoveryFilter(self, _filter):
        pass

    @dbus.service.method(ADAPTER, out_signature="as")
    def GetDiscoveryFilters(self):
        return dbus.Array(["UUIDs", "RSSI", "Transport"], "s")

    @dbus.service.method(ADAPTER, in_signature="o")
    def RemoveDevice(self, _path):
        pass


class Device(BluezObject):
    def __init__(self, daemon, entry):
        self.address = entry["address"].upper()
        path = ADAPTER_PATH + "/dev_" + self.address.replace(":", "_")
        uuids = list(entry.get("uuids", []))
        if entry.get("display"):
            uuids += [DISPLAY_SERVICE, BATTERY_SERVICE]
        props = {
            "Address": self.address, "AddressType": "public",
            "Alias": entry.get("name") or self.address.replace(":", "-"),
            "Paired": dbus.Boolean(False), "Trusted": dbus.Boolean(False),
            "Blocked": dbus.Boolean(False), "LegacyPairing": dbus.Boolean(False),
            "Connected": dbus.Boolean(False), "ServicesResolved": dbus.Boolean(False),
            "UUIDs": dbus.Array(uuids, "s"), "Adapter": dbus.ObjectPath(ADAPTER_PATH),
        }
        if entry.get("name"):
            props["Name"] = entry["name"]
        if entry.get("rssi") is not None:
            props["RSSI"] = dbus.Int16(entry["rssi"])
        super().__init__(daemon, path, {DEVICE: props})
        self.display = bool(entry.get("display"))
        self.gatt = []
        self.writes = 0

    def _entry(self):
        for entry in self.daemon.config().get("devices", []):
            if entry["address"].upper() == self.address:
                return entry
        return {}

    def _export_gatt(self):
        if not self.display or self.gatt:
            return
        display = Service(self, 1, DISPLAY_SERVICE)
        payload = Characteristic(display, 2, DISPLAY_CHARACTERISTIC,
                                 ["read", "write", "write-without-response"], b"")
        battery = Service(self, 16, BATTERY_SERVICE)
        level = Characteristic(battery, 17, BATTERY_LEVEL, ["read"], None)
        self.gatt = [display, payload, battery, level]
        for obj in self.gatt:
            self.daemon.export(obj)

    def drop(self):
        self.daemon.record({"call": "dropped", "address": self.address})
        self._disconnected()

    def _disconnected(self):
        self.set(DEVICE, "ServicesResolved", dbus.Boolean(False))
        self.set(DEVICE, "Connected", dbus.Boolean(False))
        for obj in reversed(self.gatt):
            self.daemon.unexport(obj)
        self.gatt = []

    @dbus.service.method(DEVICE, async_callbacks=("reply", "error"))
    def Connect(self, reply, error):
        config = self.daemon.config()
        self.daemon.record({"call": "connect", "address": self.address})
        if not self.daemon.powered():
            error(dbus.exceptions.DBusException("Resource Not Ready", name="org.bluez.Error.NotReady"))
            return
        if config.get("refuse_connect") or self.daemon.fault(0.5, "connect_refused"):
            error(Failed("Software caused connection abort"))
            return
        self.writes = 0
        never_resolve = config.get("never_resolve") or self.daemon.fault(0.2, "never_resolve")

        def connected():
            self._export_gatt()
            self.set(DEVICE, "Connected", dbus.Boolean(True))
            if not never_resolve:
                self.set(DEVICE, "ServicesResolved", dbus.Boolean(True))
            reply()
            return False

        GLib.timeout_add(20, connected)

    @dbus.service.method(DEVICE)
    def Disconnect(self):
        self.daemon.record({"call": "disconnect", "address": self.address})
        self._disconnected()


class Service(BluezObject):
    def __init__(self, device, number, uuid):
        super().__init__(device.daemon, "%s/service%04x" % (device.path, number), {SERVICE: {
            "UUID": uuid, "Primary": dbus.Boolean(True),
            "Device": dbus.ObjectPath(device.path), "Includes": dbus.Array([], "o")}})
        self.device = device


class Characteristic(BluezObject):
    def __init__(self, service, number, uuid, flags, value):
        super().__init__(service.daemon, "%s/char%04x" % (service.path, number), {CHARACTERISTIC: {
            "UUID": uuid, "Service": dbus.ObjectPath(service.path),
            "Value": dbus.Array(value or b"", "y"), "Notifying": dbus.Boolean(False),
            "Flags": dbus.Array(flags, "s")}})
        self.device = service.device
        self.uuid = uuid

    @dbus.service.method(CHARACTERISTIC, in_signature="a{sv}", out_signature="ay")
    def ReadValue(self, _options):
        if not self.device.get(DEVICE, "Connected"):
            raise NotConnected("Not Connected")
        self.daemon.record({"call": "read", "address": self.device.address, "uuid": self.uuid})
        if self.daemon.fault(0.3, "read_failed"):
            raise Failed("Operation failed with ATT error: 0x0e")
        if self.uuid == BATTERY_LEVEL:
            return dbus.Array([self.device._entry().get("battery", 100)], "y")
        return self.get(CHARACTERISTIC, "Value")

    @dbus.service.method(CHARACTERISTIC, in_signature="aya{sv}",
                         async_callbacks=("reply", "reply_error"))
    def WriteValue(self, value, options, reply, reply_error):
        if not self.device.get(DEVICE, "Connected"):
            raise NotConnected("Not Connected")
        config = self.daemon.config()
        kind = str(options.get("type", "request"))
        self.daemon.record({"call": "write", "address": self.device.address, "uuid": self.uuid,
                            "hex": bytes(value).hex(), "type": kind})
        limit = config.get("max_write_length", 0)
        if limit and len(value) > limit:
            raise InvalidValueLength("Invalid Length")
        if config.get("hang_writes"):
            return  # the caller waits for an answer that never comes
        if config.get("fail_writes") or self.daemon.fault(0.3, "write_failed"):
            raise Failed("Operation failed with ATT error: 0x0e")
        if self.daemon.fault(0.2, "dropped_mid_write"):
            self.device.drop()
            raise NotConnected("Not Connected")
        self.interfaces[CHARACTERISTIC]["Value"] = dbus.Array(value, "y")
        self.device.writes += 1
        limit = config.get("drop_after_writes", 0)
        if limit and self.device.writes >= limit:
            GLib.idle_add(lambda: self.device.drop() and False)
        reply()

    @dbus.service.method(CHARACTERISTIC)
    def StartNotify(self):
        pass

    @dbus.service.method(CHARACTERISTIC)
    def StopNotify(self):
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bus", required=True, help="address of the D-Bus bus to serve on")
    parser.add_argument("--config", required=True)
    parser.add_argument("--record", required=True)
    args = parser.parse_args()

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(args.bus)
    daemon = Daemon(bus, args.config, args.record)
    name = dbus.service.BusName("org.bluez", bus, do_not_queue=True)  # noqa: F841 (kept alive)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, lambda: daemon.drop_all() or True)
    GLib.timeout_add(50, daemon.watch_power)
    GLib.timeout_add(1000, daemon.watch_faults)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda: loop.quit() or False)
    print("READY", flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
