#!/usr/bin/env bash
# gamelib_check.exe under Wine on the game stand-in's executable, made by the
# Linux build, as a player runs it on the game's after an update:
#
#   tests/windows/gamelib_check.sh LINUX_BUILD GAMELIB_CHECK.exe
#
# The complete executable resolves everything (exit 0), one without
# set_rect_sig names exactly that one (exit 1), and the report matches the
# Linux tool's line for line.
set -euo pipefail
linux=$(cd "$1" && pwd)
check_exe=$2
out=$(mktemp -d /tmp/murmelo-windows-check.XXXXXX)
trap 'rm -rf "$out"' EXIT
windows_path() { local p=$1; echo "Z:${p//\//\\}"; }
wine=$(dirname "$0")/../../scripts/windows/wine.sh

status=0
for variant in complete broken; do
  exe=$out/$variant.exe
  args=()
  [ "$variant" = broken ] && args=(--break set_rect_sig)
  "$linux/tools/game/murmelo_game" "$exe" "${args[@]}" >/dev/null
  code=0
  "$wine" "$check_exe" "$(windows_path "$exe")" >"$out/$variant.txt" 2>&1 || code=$?
  tr -d '\r' <"$out/$variant.txt" >"$out/$variant.windows"
  cat "$out/$variant.windows"
  code_linux=0
  "$linux/tools/gamelib_check/gamelib_check" "$exe" >"$out/$variant.linux" 2>&1 || code_linux=$?
  expected=0 summary="summary: all [0-9]+ resolved"
  [ "$variant" = broken ] && expected=1 summary="; failed: set_rect_sig$"
  if [ "$code" -ne "$expected" ] || ! grep -qE "$summary" "$out/$variant.windows"; then
    echo "gamelib_check.sh: $variant: exit $code, expected $expected with '$summary'" >&2
    status=1
  fi
  # The first line names the file, by its Windows and its Linux path.
  if [ "$code" -ne "$code_linux" ] ||
     ! diff <(tail -n +2 "$out/$variant.windows") <(tail -n +2 "$out/$variant.linux") >&2; then
    echo "gamelib_check.sh: $variant: the Windows report differs from the Linux one" >&2
    status=1
  fi
done
exit $status
