#!/usr/bin/env bash
# Installs the Debian packages that the project needs, when missing:
#   scripts/setup.sh        everything: the build, the tests, the benchmarks, the package, CI
#   scripts/setup.sh run    only what building the agent takes (make run)
# Safe to run again: with everything present it prints nothing and changes nothing.
set -euo pipefail

# Building the agent: the compiler and the libraries it links.
packages=(
  cmake ninja-build g++ make ccache pkgconf
  libboost1.81-dev libboost-json1.81-dev libssl-dev
  libspdlog-dev libfmt-dev libcli11-dev
  libpipewire-0.3-dev libsystemd-dev
)
if [[ "${1:-}" != run ]]; then
  packages+=(
    # The desktop module (tray, viewer), the tests and the benchmarks.
    qt6-base-dev qt6-connectivity-dev qt6-svg-dev libxcb1-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    # The Windows cross-build, its tests under Wine (GoogleTest built from its sources), and the
    # fuzzers.
    g++-mingw-w64-x86-64-posix googletest wine64
    clang-14 libfuzzer-14-dev
    # The source layout check (make format-check).
    clang-format-14
    # The test peers: the fake Bluetooth daemon, PipeWire, the loopback cloud, an X server.
    python3 python3-dbus python3-gi dbus-daemon pipewire pipewire-bin wireplumber openssl
    xvfb trayer x11-utils imagemagick xdotool
    time hyperfine faketime
    # The package and its checks.
    dpkg-dev lintian help2man desktop-file-utils systemd man-db appstream
  )
fi

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  if [[ "$status" != "install ok installed" ]]; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "setup: installing ${missing[*]}"
sudo=()
if ((EUID != 0)); then
  if ! command -v sudo >/dev/null; then
    echo "setup: root rights are needed to install ${missing[*]}" >&2
    exit 1
  fi
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
