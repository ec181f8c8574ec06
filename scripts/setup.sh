#!/usr/bin/env bash
# Installs the Debian packages that a make target needs, when missing:
#   scripts/setup.sh          everything: the build, the tests, the benchmarks, the package, CI
#   scripts/setup.sh run      building the agent alone (make run)
#   scripts/setup.sh test     the default build with the desktop module, the tests and their
#                             peers (make build, make test, make asan, make tsan)
#   scripts/setup.sh package  the Debian package and its checks (make package)
#   scripts/setup.sh windows  the Windows cross-build and its tests under Wine (make windows)
#   scripts/setup.sh fuzz     the fuzzers (make fuzz)
#   scripts/setup.sh bench    the benchmarks (make bench)
#   scripts/setup.sh format   the source layout check (make format, make format-check)
# Safe to run again: with everything present it prints nothing and changes nothing.
set -euo pipefail

# Building the agent: the compiler and the libraries it links.
core=(
  cmake ninja-build g++ make ccache pkgconf
  libboost1.81-dev libboost-json1.81-dev libssl-dev
  libspdlog-dev libfmt-dev libcli11-dev
  libpipewire-0.3-dev libsystemd-dev
)
# The desktop module (tray, viewer).
desktop=(qt6-base-dev qt6-connectivity-dev qt6-svg-dev libxcb1-dev)
# The test programs and the benchmarks they are built beside.
test_libraries=(libgtest-dev libgmock-dev libbenchmark-dev)
# The test peers: the fake Bluetooth daemon, PipeWire, the loopback cloud, an X server and two
# panels (trayer for the X tray, xfce4-panel for StatusNotifierItem icons).
test_peers=(
  python3 python3-dbus python3-gi dbus-daemon pipewire pipewire-bin wireplumber openssl
  xvfb trayer x11-utils imagemagick xdotool faketime xfce4-panel xfconf
)
package_tools=(dpkg-dev lintian help2man desktop-file-utils systemd man-db appstream)
# The Windows cross-build and its tests under Wine (GoogleTest built from its sources).
windows=(g++-mingw-w64-x86-64-posix googletest wine64)
fuzz=(clang-14 libfuzzer-14-dev)
bench_tools=(time hyperfine valgrind strace)
format=(clang-format-14)

case "${1:-all}" in
  run) packages=("${core[@]}") ;;
  test) packages=("${core[@]}" "${desktop[@]}" "${test_libraries[@]}" "${test_peers[@]}") ;;
  package) packages=("${core[@]}" "${desktop[@]}" "${package_tools[@]}") ;;
  windows) packages=("${core[@]}" "${windows[@]}" "${test_peers[@]}") ;;
  fuzz) packages=("${core[@]}" "${fuzz[@]}") ;;
  bench) packages=("${core[@]}" "${desktop[@]}" "${test_libraries[@]}" "${test_peers[@]}"
                   "${bench_tools[@]}") ;;
  format) packages=("${format[@]}") ;;
  all) packages=("${core[@]}" "${desktop[@]}" "${test_libraries[@]}" "${test_peers[@]}"
                 "${package_tools[@]}" "${windows[@]}" "${fuzz[@]}" "${bench_tools[@]}"
                 "${format[@]}") ;;
  *)
    echo "setup: unknown target ${1}; one of run, test, package, windows, fuzz, bench, format" >&2
    exit 2
    ;;
esac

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
# Another package manager at work (a fresh desktop's unattended upgrades) holds apt's locks: the
# set-up waits for it, up to ten minutes, rather than failing at once. apt-get install waits by
# itself; apt-get update does not, and is tried again.
wait=(-o DPkg::Lock::Timeout=600)
for ((attempt = 1; ; attempt++)); do
  if output=$("${sudo[@]}" apt-get "${wait[@]}" update -q 2>&1); then
    echo "$output"
    break
  fi
  if ! grep -q 'Could not get lock' <<<"$output" || ((attempt > 120)); then
    echo "$output" >&2
    exit 1
  fi
  if ((attempt == 1)); then
    echo "setup: another package manager holds apt's lock; waiting for it (up to 10 minutes)"
  fi
  sleep 5
done
if command -v fuser >/dev/null && fuser /var/lib/dpkg/lock-frontend >/dev/null 2>&1; then
  echo "setup: another package manager holds dpkg's lock; waiting for it (up to 10 minutes)"
fi
"${sudo[@]}" apt-get "${wait[@]}" install -y -q --no-install-recommends "${missing[@]}"
