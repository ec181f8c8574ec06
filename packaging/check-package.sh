#!/usr/bin/env bash
# Checks the built packages as a user's machine would meet them:
#   packaging/check-package.sh build/package/quavir-agent_<version>_amd64.deb \
#     build/package/quavir-agent-desktop_<version>_amd64.deb
# lintian finds no error in either; the agent's package needs no Qt; the unpacked agent runs from
# its own tree, without the desktop module and with it (which it finds there); the user service
# and the desktop entries pass their own validators.
set -euo pipefail

deb=${1:?usage: check-package.sh <agent.deb> <desktop.deb>}
desktop_deb=${2:?usage: check-package.sh <agent.deb> <desktop.deb>}
version=$(dpkg-deb --field "$deb" Version)

for package in "$deb" "$desktop_deb"; do
  echo "check-package: lintian $(basename "$package")"
  lintian --fail-on error --suppress-tags-from-file /dev/null "$package"
  # Built with Debian's hardening (dpkg-buildflags): none of lintian's hardening tags, whatever
  # their level.
  hardening=$(lintian --tags hardening-no-relro,hardening-no-bindnow,hardening-no-fortify-functions,hardening-no-pie "$package")
  if [[ -n "$hardening" ]]; then
    echo "check-package: built without hardening:" >&2
    echo "$hardening" >&2
    exit 1
  fi
done

echo "check-package: what each package needs"
if dpkg-deb --field "$deb" Depends | grep -qi "qt6"; then
  echo "check-package: the agent's package depends on Qt: $(dpkg-deb --field "$deb" Depends)" >&2
  exit 1
fi
dpkg-deb --field "$deb" Recommends | grep -q "quavir-agent-desktop" || {
  echo "check-package: the agent's package does not recommend its desktop module" >&2
  exit 1
}
dpkg-deb --field "$desktop_deb" Depends | grep -q "quavir-agent (= $version)" || {
  echo "check-package: the desktop module's package does not depend on this agent" >&2
  exit 1
}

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

# Without the desktop module the viewer says that it is not there.
if missing=$(HOME="$root/home" env -u DISPLAY -u WAYLAND_DISPLAY "$agent" --simulate-ui 2>&1); then
  echo "check-package: the viewer ran without its module" >&2
  exit 1
fi
grep -q "the simulation viewer is not available" <<<"$missing" || {
  echo "check-package: without its module the viewer said: $missing" >&2
  exit 1
}
if find "$root" -name quavir-desktop.so | grep -q .; then
  echo "check-package: the desktop module is in the agent's package" >&2
  exit 1
fi

# With the module's package unpacked beside it, the module comes from the unpacked tree: the
# viewer opens it (and then finds no graphical session to open a window in).
dpkg-deb -x "$desktop_deb" "$root"
module=$(find "$root/usr/lib" -name quavir-desktop.so)
[[ -n "$module" ]] || { echo "check-package: no desktop module in its package" >&2; exit 1; }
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
echo "check-package: $deb and $desktop_deb are fine"
