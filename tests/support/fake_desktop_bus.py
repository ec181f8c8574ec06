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
    (with "refused": why, when the service is a bus name that the caller does not own)
and once an item is registered, its look when it is registered and whenever it says that it
changed (the item's NewIcon, NewToolTip or NewStatus, the menu's LayoutUpdated or
ItemsPropertiesUpdated; nothing is polled, so a change that is not signalled is not seen):
  {"item": {"tooltip": s (the title, else the description), "colour": "#rrggbb" (the middle
            pixel of its largest icon), "menu": [labels of the visible items, depth first, none under a
            hidden one], "checked": [those of them that are checked]}}
and {"item_gone": s} when a registered item's bus name goes away.

Commands are read from the command file (one per line, each acted on once):
  invoke <id> <action>   emit ActionInvoked(id, action) as the notification service
  click <label>          send the item's menu a "clicked" event for the item with that label
  activate               call the item's Activate (a left click on the icon)
  restart-watcher        the panel starts again: the watcher's name goes, with the items it knew,
                         and comes back 0.5 s later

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
        self.on_item = None

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # A path, or a bus name whose item is at the usual path; a name must be the caller's.
        if service.startswith(":"):
            owner = str(service)  # a unique name owns itself
        elif not service.startswith("/"):
            try:
                owner = self.bus.get_name_owner(str(service))
            except dbus.exceptions.DBusException:
                owner = None
        if not service.startswith("/"):
            if owner != sender:
                why = "%s is not owned by %s" % (service, sender)
                self.record({"call": "RegisterStatusNotifierItem", "service": str(service),
                             "refused": why})
                raise dbus.exceptions.DBusException(
                    why, name="org.freedesktop.DBus.Error.InvalidArgs")
        self.record({"call": "RegisterStatusNotifierItem", "service": str(service)})
        if service.startswith("/"):
            item = (str(sender), str(service))
        else:
            item = (str(service), "/StatusNotifierItem")
        self.items.append(item)
        if self.on_item:
            self.on_item(item)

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


def plain_label(label):
    """A dbusmenu label without its mnemonic marks (an underscore; two stand for one)."""
    return "_".join(part.replace("_", "") for part in str(label).split("__"))


def menu_items(layout, checked_only=False):
    """The labels and ids of the visible items of a dbusmenu layout, depth first (only those
    checked, a toggle-state of 1, when asked)."""
    found = []
    for child in layout[2]:
        number, properties = int(child[0]), child[1]
        if not properties.get("visible", True):
            continue  # and nothing under it is seen
        checked = int(properties.get("toggle-state", 0)) == 1
        if properties.get("type", "standard") != "separator" and (checked or not checked_only):
            found.append((plain_label(properties.get("label", "")), number))
        found.extend(menu_items(child, checked_only))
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
        self.look_due = False
        self.receivers = []
        self.watcher_name = None

    def own_notifications(self):
        self.notifications = Notifications(self.bus, self.record)
        self.names.append(dbus.service.BusName(NOTIFICATIONS, self.bus, do_not_queue=True))

    def own_watcher(self):
        self.watcher = Watcher(self.bus, self.record)
        self.watcher.on_item = self.follow
        self.watcher_name = dbus.service.BusName(WATCHER, self.bus, do_not_queue=True)
        return False

    def restart_watcher(self):
        if self.watcher:
            self.watcher.remove_from_connection()
            self.watcher = None
        for receiver in self.receivers:
            receiver.remove()
        self.receivers = []
        self.watcher_name = None  # its name goes with it
        self.last_look = None  # a new host reads the item afresh
        GLib.timeout_add(500, self.own_watcher)

    def follow(self, item):
        """Reads the item's look now and whenever it signals a change."""
        name, path = item
        owner = name if name.startswith(":") else self.bus.get_name_owner(name)

        def changed(*_args, **_keywords):
            if not self.look_due:
                self.look_due = True
                GLib.timeout_add(50, self.look)

        for interface in (ITEM, MENU):
            self.receivers.append(self.bus.add_signal_receiver(
                changed, dbus_interface=interface, bus_name=owner, sender_keyword="sender"))

        def gone(_name, old, new):
            if old == owner and not new:
                self.record({"item_gone": name})

        self.receivers.append(self.bus.add_signal_receiver(
            gone, signal_name="NameOwnerChanged", dbus_interface="org.freedesktop.DBus",
            arg0=name))
        changed()

    def item(self):
        if not self.watcher or not self.watcher.items:
            return None
        name, path = self.watcher.items[-1]
        return self.bus.get_object(name, path)

    def menu(self, item):
        path = item.Get(ITEM, "Menu", dbus_interface=PROPERTIES)
        return self.bus.get_object(item.bus_name, path)

    def look(self):
        self.look_due = False
        item = self.item()
        if item is None:
            return False
        try:
            tooltip = item.Get(ITEM, "ToolTip", dbus_interface=PROPERTIES)
            pixmaps = item.Get(ITEM, "IconPixmap", dbus_interface=PROPERTIES)
            menu = self.menu(item)
            menu.AboutToShow(dbus.Int32(0), dbus_interface=MENU)
            layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)[1]
            look = {"tooltip": str(tooltip[2]) or str(tooltip[3]), "colour": colour_of(pixmaps),
                    "menu": [label for label, _ in menu_items(layout)],
                    "checked": [label for label, _ in menu_items(layout, True)]}
        except dbus.exceptions.DBusException:
            return False
        if look != self.last_look:
            self.last_look = look
            self.record({"item": look})
        return False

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
            elif word == "restart-watcher":
                self.restart_watcher()
            elif word == "activate":
                item = self.item()
                if item is not None:
                    item.Activate(dbus.Int32(0), dbus.Int32(0), dbus_interface=ITEM)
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
    GLib.timeout_add(100, desk.run_commands)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda: loop.quit() or False)
    print("READY", flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
