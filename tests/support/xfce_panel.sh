#!/bin/sh
# A real StatusNotifierItem host for tests: Debian's xfce4-panel with its system-tray plugin (the
# session's org.kde.StatusNotifierWatcher and host, and an X tray too) on DISPLAY and the session
# bus at DBUS_SESSION_BUS_ADDRESS, its settings (one panel at the top, the tray alone) under the
# private home folder $1, served by its own xfconfd. Prints "READY" once the watcher is on the
# bus; everything here ends with the test ($QUAVIR_TEST_PID), even a test that could not say so.
set -u
home="$1"
channel="$home/.config/xfce4/xfconf/xfce-perchannel-xml"
mkdir -p "$channel"
cat > "$channel/xfce4-panel.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
XML
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache"
export XDG_DATA_HOME="$home/.local/share" NO_AT_BRIDGE=1
/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd >/dev/null 2>&1 &
xfce4-panel --disable-wm-check >/dev/null 2>&1 &
tries=0
until dbus-send --bus="$DBUS_SESSION_BUS_ADDRESS" --print-reply --dest=org.freedesktop.DBus \
    / org.freedesktop.DBus.NameHasOwner string:org.kde.StatusNotifierWatcher 2>/dev/null |
    grep -q "boolean true"; do
  tries=$((tries + 1))
  [ "$tries" -gt 600 ] && { echo "FAILED: the panel's tray did not come"; kill 0; }
  sleep 0.05
done
echo "READY"
while kill -0 "$QUAVIR_TEST_PID" 2>/dev/null; do
  sleep 1
done
kill 0
