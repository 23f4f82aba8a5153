#!/bin/sh
# Runs a Windows program under Wine, headless and quiet, in the prefix that
# WINEPREFIX names (the test command makes one per run; by hand the default is
# build/windows/wine-prefix). The exit status is the program's.
root=$(cd "$(dirname "$0")/../.." && pwd)
export WINEPREFIX="${WINEPREFIX:-$root/build/windows/wine-prefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
# No offer to install Mono or Gecko into a new prefix, and no debugger: a
# program that crashes ends at once with its exception's code.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=;winedbg.exe=d}"
exec /usr/lib/wine/wine64 "$@"
