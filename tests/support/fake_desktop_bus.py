#!/usr/bin/python3
"""The desktop's side of a session bus, for tests: a notification service and, when asked, a
StatusNotifierItem watcher with its host, on a private D-Bus bus.

  --notifications        own org.freedesktop.Notifications: Notify, CloseNotification,
                         GetCapabilities ("body", "actions"), GetServerInformation
  --notifications-after S  only S seconds after the start (a daemon that starts late)
  --watcher-after S      own org.kde.StatusNotifierWatcher S seconds after the start (a panel that
                         comes up after the agent), with a host registered; -1: never

Every call is appended to the record file as one JSON line:
  {"call": "Notify", "id": n, "replaces_id": n, "app": s, "icon": s, "summary": s, "body": s,
   "actions": [..], "hints": {..}, "timeout": n}
  {"call": "CloseNotification", "id": n}
  {"call": "RegisterStatusNotifierItem", "service": s}
and once an item is registered, its look whenever it changes (read every 0.3 s):
  {"item": {"tooltip": s, "colour": "#rrggbb" (the middle pixel of its largest icon),
            "menu": [labels of the visible, enabled or disabled, items]}}

Commands are read from the command file (one per line, each acted on once):
  invoke <id> <action>   emit ActionInvoked(id, action) as the notification service
  click <label>          send the item's menu a "clicked" event for the item with that label

Prints "READY" once its names are owned. Needs python3-dbus and python3-gi.
"""

import argparse
import json
import signal
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NOTIFICATIONS = "org.freedesktop.Notifications"
WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
PROPERTIES = "org.freedesktop.DBus.Properties"
WATCHER_XML = """<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
 </interface>
 <interface name="org.freedesktop.DBus.Properties">
  <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/>
   <arg type="v" direction="out"/></method>
  <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
 </interface>
</node>"""


class Recorder:
    def __init__(self, path):
        self.path = path

    def __call__(self, entry):
        with open(self.path, "a", encoding="utf-8") as out:
            out.write(json.dumps(entry, ensure_ascii=False) + "\n")


class Notifications(dbus.service.Object):
    def __init__(self, bus, record):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.record = record
        self.next_id = 1

    @dbus.service.method(NOTIFICATIONS, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces_id, icon, summary, body, actions, hints, timeout):
        number = int(replaces_id) if replaces_id else self.next_id
        if not replaces_id:
            self.next_id += 1
        self.record({"call": "Notify", "id": number, "replaces_id": int(replaces_id),
                     "app": str(app), "icon": str(icon), "summary": str(summary),
                     "body": str(body), "actions": [str(a) for a in actions],
                     "hints": {str(k): (bool(v) if isinstance(v, dbus.Boolean) else
                                        int(v) if isinstance(v, (dbus.Byte, dbus.Int32,
                                                                 dbus.UInt32)) else str(v))
                               for k, v in hints.items()},
                     "timeout": int(timeout)})
        return dbus.UInt32(number)

    @dbus.service.method(NOTIFICATIONS, in_signature="u")
    def CloseNotification(self, number):
        self.record({"call": "CloseNotification", "id": int(number)})

    @dbus.service.method(NOTIFICATIONS, out_signature="as")
    def GetCapabilities(self):
        return ["body", "actions"]

    @dbus.service.method(NOTIFICATIONS, out_signature="ssss")
    def GetServerInformation(self):
        return ("fake", "quavir-tests", "1", "1.2")

    @dbus.service.signal(NOTIFICATIONS, signature="us")
    def ActionInvoked(self, number, action):
        pass


class Watcher(dbus.service.Object):
    def __init__(self, bus, record):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus = bus
        self.record = record
        self.items = []

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        self.record({"call": "RegisterStatusNotifierItem", "service": str(service)})
        # A path, or a bus name whose item is at the usual path.
        if service.startswith("/"):
            self.items.append((sender, str(service)))
        else:
            self.items.append((str(service), "/StatusNotifierItem"))

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    # Qt reads the properties through an interface built from this description.
    @dbus.service.method("org.freedesktop.DBus.Introspectable", out_signature="s")
    def Introspect(self):
        return WATCHER_XML

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "IsStatusNotifierHostRegistered": True,
            "ProtocolVersion": dbus.Int32(0),
            "RegisteredStatusNotifierItems": dbus.Array(
                [name for name, _ in self.items], signature="s"),
        }


def colour_of(pixmaps):
    """The middle pixel of the largest ARGB32 pixmap, as #rrggbb."""
    if not pixmaps:
        return None
    width, height, data = max(pixmaps, key=lambda p: int(p[0]) * int(p[1]))
    width, height = int(width), int(height)
    offset = ((height // 2) * width + width // 2) * 4
    pixel = bytes(data[offset:offset + 4])
    return "#%02x%02x%02x" % (pixel[1], pixel[2], pixel[3])


def menu_items(layout):
    """The labels and ids of the visible items of a dbusmenu layout, depth first."""
    found = []
    for child in layout[2]:
        number, properties = int(child[0]), child[1]
        if properties.get("visible", True) and properties.get("type", "standard") != "separator":
            found.append((str(properties.get("label", "")).replace("&", ""), number))
        found.extend(menu_items(child))
    return found


class Desk:
    def __init__(self, bus, args, record):
        self.bus = bus
        self.args = args
        self.record = record
        self.notifications = None
        self.watcher = None
        self.names = []
        self.commands_done = 0
        self.last_look = None

    def own_notifications(self):
        self.notifications = Notifications(self.bus, self.record)
        self.names.append(dbus.service.BusName(NOTIFICATIONS, self.bus, do_not_queue=True))

    def own_watcher(self):
        self.watcher = Watcher(self.bus, self.record)
        self.names.append(dbus.service.BusName(WATCHER, self.bus, do_not_queue=True))
        return False

    def item(self):
        if not self.watcher or not self.watcher.items:
            return None
        name, path = self.watcher.items[-1]
        return self.bus.get_object(name, path)

    def menu(self, item):
        path = item.Get(ITEM, "Menu", dbus_interface=PROPERTIES)
        return self.bus.get_object(item.bus_name, path)

    def look(self):
        item = self.item()
        if item is None:
            return True
        try:
            tooltip = item.Get(ITEM, "ToolTip", dbus_interface=PROPERTIES)
            pixmaps = item.Get(ITEM, "IconPixmap", dbus_interface=PROPERTIES)
            menu = self.menu(item)
            menu.AboutToShow(dbus.Int32(0), dbus_interface=MENU)
            layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)[1]
            look = {"tooltip": str(tooltip[2]) or str(tooltip[3]), "colour": colour_of(pixmaps),
                    "menu": [label for label, _ in menu_items(layout)]}
        except dbus.exceptions.DBusException:
            return True
        if look != self.last_look:
            self.last_look = look
            self.record({"item": look})
        return True

    def run_commands(self):
        try:
            with open(self.args.commands, encoding="utf-8") as commands:
                lines = commands.read().splitlines()
        except OSError:
            return True
        for line in lines[self.commands_done:]:
            self.commands_done += 1
            word, _, rest = line.partition(" ")
            if word == "invoke" and self.notifications:
                number, _, action = rest.partition(" ")
                self.notifications.ActionInvoked(dbus.UInt32(int(number)), action)
            elif word == "click":
                item = self.item()
                if item is None:
                    continue
                menu = self.menu(item)
                layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"),
                                        dbus_interface=MENU)[1]
                for label, number in menu_items(layout):
                    if label == rest:
                        menu.Event(dbus.Int32(number), "clicked", dbus.Int32(0, variant_level=1),
                                   dbus.UInt32(0), dbus_interface=MENU)
        return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bus", required=True, help="address of the D-Bus bus to serve on")
    parser.add_argument("--record", required=True)
    parser.add_argument("--commands", required=True)
    parser.add_argument("--notifications", action="store_true")
    parser.add_argument("--notifications-after", type=float, default=0)
    parser.add_argument("--watcher-after", type=float, default=-1)
    args = parser.parse_args()

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(args.bus)
    desk = Desk(bus, args, Recorder(args.record))
    if args.notifications and args.notifications_after > 0:
        GLib.timeout_add(int(args.notifications_after * 1000),
                         lambda: desk.own_notifications() and False)
    elif args.notifications:
        desk.own_notifications()
    if args.watcher_after == 0:
        desk.own_watcher()
    elif args.watcher_after > 0:
        GLib.timeout_add(int(args.watcher_after * 1000), desk.own_watcher)
    loop = GLib.MainLoop()
    GLib.timeout_add(300, desk.look)
    GLib.timeout_add(100, desk.run_commands)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda: loop.quit() or False)
    print("READY", flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
