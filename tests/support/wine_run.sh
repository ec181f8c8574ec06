#!/bin/sh
# Runs a Windows test program under Wine in the prefix $1 (made on the first start), without a
# display: wine_run.sh PREFIX PROGRAM [ARGS...]; `--start` makes the prefix and keeps its server
# up for the run, `--stop` ends the server.
set -u
prefix="$1"
shift
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
unset WAYLAND_DISPLAY
wine=/usr/lib/wine/wine64
server=/usr/lib/wine/wineserver64
case "$1" in
  --start)
    # The server and Wine's own background programs keep no descriptor of the caller's: the test
    # runner waits for its pipes to close.
    # A server left running for the prefix (an earlier run that was cut short) is used as it is.
    mkdir -p "$prefix"
    "$server" -p 600 </dev/null >/dev/null 2>&1
    exec "$wine" wineboot --init </dev/null >/dev/null 2>&1 ;;
  --stop)
    "$server" -k </dev/null >/dev/null 2>&1
    exit 0 ;;
esac
exec "$wine" "$@"
