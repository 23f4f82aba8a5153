#!/usr/bin/env bash
# The Windows host stand-in with Murmelo.dll under Wine, beside the Linux host
# with Murmelo.so running the same script:
#
#   tests/windows/host.sh LINUX_BUILD HOST.exe MURMELO.dll
#
# Three cycles in one process of load, frames, key presses (mute, deafen,
# push to talk) and unload; each must free the module and leave no thread of
# it, and the settings.json both hosts saved must be the same bytes. Then a
# short run with a data folder named beyond ASCII.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
linux=$(cd "$1" && pwd)
host_exe=$2
dll=$3
out=$(mktemp -d /tmp/murmelo-windows-host.XXXXXX)
trap 'rm -rf "$out"' EXIT
windows_path() { local p=$1; echo "Z:${p//\//\\}"; }

cat >"$out/keys.script" <<'EOT'
0.05 tap KB_MURMELO_MUTE 0.02
0.10 tap KB_MURMELO_DEAFEN 0.02
0.15 tap KB_MURMELO_DEAFEN 0.02
0.20 press KB_MURMELO_TALK
0.25 release KB_MURMELO_TALK
0.30 name Wine Tarnwick
EOT
options=(--quiet --fps 0 --step 0.01 --frames 40 --cycles 3)

status=0
"$linux/tools/host/murmelo_host" --data "$out/linux" --script "$out/keys.script" "${options[@]}" \
  "$linux/src/Murmelo.so" || { echo "host.sh: the Linux host failed ($?)" >&2; status=1; }
"$here/../../scripts/windows/wine.sh" "$host_exe" --data "$(windows_path "$out/windows")" \
  --script "$(windows_path "$out/keys.script")" "${options[@]}" "$(windows_path "$dll")" ||
  { echo "host.sh: the Windows host failed ($?)" >&2; status=1; }

# A data folder whose name the ANSI code page cannot spell, with the script
# in it: the host must take its arguments whole and hand the module UTF-8,
# or it writes elsewhere (a folder named "J\xF6ns Lukasz ??") or not at all.
unicode=$out/unicode/"Jöns Łukasz 名前"
mkdir -p "$unicode"
printf '0.05 tap KB_MURMELO_MUTE 0.02\n' >"$unicode/mute.script"
"$here/../../scripts/windows/wine.sh" "$host_exe" --quiet --fps 0 --step 0.01 --frames 20 \
  --data "$(windows_path "$unicode")" --script "$(windows_path "$unicode/mute.script")" \
  "$(windows_path "$dll")" ||
  { echo "host.sh: the Windows host failed with a data folder beyond ASCII ($?)" >&2; status=1; }
if ! grep -q '"muted": true' "$unicode/addons/Murmelo/settings.json" 2>/dev/null ||
   [ ! -f "$unicode/host.log" ] || [ "$(ls "$out/unicode")" != "Jöns Łukasz 名前" ]; then
  echo "host.sh: with the data folder $unicode the host and the module wrote:" >&2
  (cd "$out/unicode" && find . | sed 's/^/  /') >&2
  status=1
fi

log=$out/windows/host.log
echo "host.sh: the Windows host's log:"
grep -E '\[host\]|WARNING|CRITICAL' "$log" | sed 's/^/  /'
[ "$(grep -c 'the module was freed' "$log")" -eq 3 ] ||
  { echo "host.sh: the module was not freed after each of the three cycles" >&2; status=1; }
if grep -q 'outlived the unload' "$log"; then status=1; fi
for side in linux windows; do
  [ -f "$out/$side/addons/Murmelo/settings.json" ] ||
    { echo "host.sh: the $side host saved no settings.json" >&2; status=1; }
done
if [ "$status" -eq 0 ] && ! cmp "$out/linux/addons/Murmelo/settings.json" \
     "$out/windows/addons/Murmelo/settings.json"; then
  echo "host.sh: settings.json differs between Linux and Windows" >&2
  diff "$out/linux/addons/Murmelo/settings.json" "$out/windows/addons/Murmelo/settings.json" >&2 || true
  status=1
fi
[ "$status" -ne 0 ] || echo "host.sh: three cycles under Wine, the module freed each time; settings.json the same bytes as on Linux; a data folder beyond ASCII taken as given"
exit "$status"
