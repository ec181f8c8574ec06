#!/usr/bin/env bash
# Checks a built package as a user's machine would meet it:
#   packaging/check-package.sh build/default/quavir-agent_<version>_amd64.deb
# lintian finds no error; the unpacked agent runs from its own tree and finds its desktop module
# there; the user service and the desktop entries pass their own validators.
set -euo pipefail

deb=${1:?usage: check-package.sh <package.deb>}
version=$(dpkg-deb --field "$deb" Version)

echo "check-package: lintian"
lintian --fail-on error --suppress-tags-from-file /dev/null "$deb"
# Built with Debian's hardening (dpkg-buildflags): none of lintian's hardening tags, whatever
# their level.
hardening=$(lintian --tags hardening-no-relro,hardening-no-bindnow,hardening-no-fortify-functions,hardening-no-pie "$deb")
if [[ -n "$hardening" ]]; then
  echo "check-package: built without hardening:" >&2
  echo "$hardening" >&2
  exit 1
fi

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
agent="$root/usr/bin/quavir-agent"

echo "check-package: the unpacked agent"
[[ "$("$agent" --version)" == "quavir-agent $version" ]] || {
  echo "check-package: --version does not say $version" >&2
  exit 1
}
mkdir -p "$root/home"
HOME="$root/home" XDG_CONFIG_HOME="$root/home/.config" "$agent" --simulate --delay-scale 0

# The desktop module comes from the unpacked tree: the viewer opens it (and then finds no
# graphical session to open a window in).
module=$(find "$root/usr/lib" -name quavir-desktop.so)
[[ -n "$module" ]] || { echo "check-package: no desktop module in the package" >&2; exit 1; }
loaded=$(HOME="$root/home" LD_DEBUG=files env -u DISPLAY -u WAYLAND_DISPLAY \
  "$agent" --simulate-ui 2>&1 || true)
if ! grep -q "calling init: $module" <<<"$loaded"; then
  echo "check-package: the agent did not open $module" >&2
  grep -i "quavir-desktop\|error" <<<"$loaded" >&2 || true
  exit 1
fi

echo "check-package: the user service and the desktop entries"
# systemd checks that the command and the manual page exist: both are taken from the unpacked tree.
mkdir -p "$root/unit-check"
sed "s|^ExecStart=/|ExecStart=$root/|" "$root/usr/lib/systemd/user/quavir-agent.service" \
  >"$root/unit-check/quavir-agent.service"
MANPATH="$root/usr/share/man" systemd-analyze verify "$root/unit-check/quavir-agent.service"
desktop-file-validate "$root"/usr/share/applications/*.desktop \
  "$root/usr/share/quavir-agent/quavir-agent-autostart.desktop"
appstreamcli validate --no-net --pedantic "$root/usr/share/metainfo/io.quavir.agent.metainfo.xml"
echo "check-package: $deb is fine"
