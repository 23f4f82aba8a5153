#!/usr/bin/env bash
# Makes a release of Murmelo from this tree into out/:
#   Murmelo-VERSION-windows-x64.zip   Murmelo.dll, THIRD-PARTY-NOTICES.txt, the
#                                     player's guide as text, SHA256SUMS.txt
#   Murmelo.dll                       the same file bare, as the host's updater
#                                     downloads it from the update link
#   Murmelo.pdb                       its debug information, for crash dumps
#   murmelo-relay_VERSION_amd64.deb   the relay, its systemd unit, options and notices
#   SHA256SUMS                        of the four
# It builds the windows-release preset (and default, for the relay and the
# tests), checks the DLL (size, no build path in it, its one export), runs the
# release configuration's tests under Wine and prints what it made.
#
#   bash scripts/release.sh [--no-tests]
#   bash scripts/release.sh --check-reproducible   two clean builds of HEAD in
#                          different folders must give the same Murmelo.dll
#   bash scripts/release.sh --check-package        the relay's package on a fresh
#                          Debian 12 (scripts/release/relay_package_test.sh)
#
# MURMELO_JOBS sets the build's parallel jobs (default: nproc). Runs the setup,
# so it asks for root through sudo when it has to install.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source scripts/release/project.sh
version=$(project_version "$root")
jobs=${MURMELO_JOBS:-$(nproc)}
mode=release
tests=1
for arg in "$@"; do
  case "$arg" in
    --no-tests) tests="" ;;
    --check-reproducible) mode=reproducible ;;
    --check-package) mode=package ;;
    *) echo "usage: release.sh [--no-tests | --check-reproducible | --check-package]" >&2; exit 2 ;;
  esac
done
fail() {
  echo "release: FAILED: $*" >&2
  exit 1
}
size_of() { stat -c %s "$1"; }

# Two clean builds of the commit, in folders of other names and depths, each
# with its own Windows dependencies built from source.
if [ "$mode" = reproducible ]; then
  [ -z "$(git status --porcelain --untracked-files=no)" ] ||
    echo "release: the tree has changes that are not committed; the check builds HEAD"
  bash scripts/setup.sh --windows
  work=$(mktemp -d /tmp/murmelo-reproducible.XXXXXX)
  trap 'rm -rf "$work"' EXIT
  folders=("$work/one/murmelo" "$work/second/a-deeper-folder/checkout")
  for folder in "${folders[@]}"; do
    mkdir -p "$folder"
    git archive HEAD | tar -x -C "$folder"
    start=$(date +%s)
    (cd "$folder" &&
      bash scripts/windows/setup.sh "$folder/build/windows-deps" >"$folder/setup.log" 2>&1 &&
      cmake --preset windows-release -DMURMELO_TESTS=OFF -DMURMELO_TOOLS=OFF \
        >"$folder/configure.log" 2>&1 &&
      cmake --build --preset windows-release -j "$jobs" --target Murmelo >"$folder/build.log" 2>&1) ||
      { tail -20 "$folder"/*.log >&2; fail "the build in $folder"; }
    echo "release: built $folder/build/windows-release/src/Murmelo.dll in $(( $(date +%s) - start )) s"
  done
  one=${folders[0]}/build/windows-release/src/Murmelo.dll
  two=${folders[1]}/build/windows-release/src/Murmelo.dll
  sha256sum "$one" "$two" | sed "s#$work/##"
  cmp "$one" "$two" || fail "the two builds of $(git rev-parse --short HEAD) differ"
  echo "release: the two builds of $(git rev-parse --short HEAD) are byte-identical" \
    "($(size_of "$one") bytes)"
  exit 0
fi

if [ "$mode" = package ]; then
  deb=out/murmelo-relay_${version}_amd64.deb
  client=build/default/tests/relay/relay_test_client
  [ -f "$deb" ] && [ -x "$client" ] || fail "no $deb or $client: run bash scripts/release.sh first"
  exec bash scripts/release/relay_package_test.sh "$deb" "$client"
fi

bash scripts/setup.sh --windows
start=$(date +%s)
echo "release: building Murmelo $version"
cmake --preset default >/dev/null
if [ -n "$tests" ]; then
  cmake --build --preset default -j "$jobs"  # the Windows tests run the Linux relay and host
else
  cmake --build --preset default -j "$jobs" --target murmelo_relay
fi
cmake --preset windows-release >/dev/null
cmake --build --preset windows-release -j "$jobs"
build=build/windows-release/src
dll=$build/Murmelo.dll

# The DLL as it goes out.
[ "$(size_of "$dll")" -lt $((4 * 1024 * 1024)) ] || fail "Murmelo.dll is $(size_of "$dll") bytes, 4 MB or more"
# No folder of this machine, in either kind of string.
patterns=("$root" "$(realpath build/windows-deps)" /tmp/ /home/ /root/)
[ -n "${HOME:-}" ] && [ "$HOME" != / ] && patterns+=("$HOME/")
if { strings -a "$dll"; strings -a -e l "$dll"; } | grep -F "${patterns[@]/#/-e}"; then
  fail "Murmelo.dll holds a path of the machine that built it (above)"
fi
exports=$(x86_64-w64-mingw32-objdump -p "$dll" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -n 's/^\s*\[ *[0-9]*\] //p')
[ "$exports" = GetAddonDef ] || fail "Murmelo.dll exports: $exports"
imports=$(x86_64-w64-mingw32-objdump -p "$dll" | sed -n 's/^\s*DLL Name: //p' | sort -f | tr '\n' ' ')

if [ -n "$tests" ]; then
  source scripts/services.sh
  trap services_stop EXIT
  run_dir=$(mktemp -d /tmp/murmelo-release-run.XXXXXX)
  services_start_sound "$run_dir/pulse" >/dev/null
  services_start_wine "$run_dir/wine" >/dev/null
  ctest --test-dir build/windows-release -j "$jobs" --timeout 600 --output-on-failure \
    >"$run_dir/ctest.log" 2>&1 || { tail -40 "$run_dir/ctest.log"; fail "the release configuration's tests"; }
  tested=$(sed -n 's/^\(100% tests passed.*\)/\1/p' "$run_dir/ctest.log")
  services_stop
  trap - EXIT
  rm -rf "$run_dir"
fi

# The archive's files, made fresh each time.
out=$root/out
rm -rf "$out/stage"
mkdir -p "$out/stage"
stage=$out/stage
zip_name=Murmelo-$version-windows-x64.zip
rm -f "$out/$zip_name" "$out/Murmelo.dll" "$out/Murmelo.pdb" "$out"/murmelo-relay_*.deb "$out/SHA256SUMS"
cp "$dll" "$stage/Murmelo.dll"
copyright=$(project_copyright "$root")
python3 scripts/release/notices.py module "$build/Murmelo.map" --deps build/windows-deps \
  --output "$stage/THIRD-PARTY-NOTICES.txt" \
  --title "Murmelo $version (Murmelo.dll), $copyright" >/dev/null
# The player's guide: the players' part of docs/install.md, which must name
# this version.
sed -n '1,/^## For maintainers/p' docs/install.md | sed '$d' >"$stage/Murmelo-guide.txt"
grep -q "version $version" "$stage/Murmelo-guide.txt" ||
  fail "docs/install.md does not name version $version for players"
# Windows' text files: lines end in CR LF.
sed -i 's/$/\r/' "$stage/THIRD-PARTY-NOTICES.txt" "$stage/Murmelo-guide.txt"
(cd "$stage" && sha256sum Murmelo.dll THIRD-PARTY-NOTICES.txt Murmelo-guide.txt | sed 's/$/\r/' \
  >SHA256SUMS.txt)
# The same archive from the same files: the commit's time on every entry, a
# fixed order, no extra attributes.
epoch=$(git log -1 --format=%ct)
touch -d "@$epoch" "$stage"/*
(cd "$stage" && TZ=UTC zip -q -X -D "$out/$zip_name" Murmelo.dll THIRD-PARTY-NOTICES.txt \
  Murmelo-guide.txt SHA256SUMS.txt)
cp "$dll" "$out/Murmelo.dll"
cp "$build/Murmelo.pdb" "$out/Murmelo.pdb"
deb=$(bash scripts/release/relay_deb.sh build/default/tools/relay_server/murmelo_relay \
  build/default/tools/relay_server/murmelo_relay.map "$out")
(cd "$out" && sha256sum "$zip_name" Murmelo.dll Murmelo.pdb "$(basename "$deb")" >SHA256SUMS)

echo
echo "release: Murmelo $version in out/ ($(( $(date +%s) - start )) s)"
echo "  Murmelo.dll: $(size_of "$dll") bytes, exports GetAddonDef alone, imports $imports"
echo "  no path of this machine in it; debug information in Murmelo.pdb"
[ -n "$tests" ] && echo "  windows-release tests: $tested"
echo
echo "$zip_name ($(size_of "$out/$zip_name") bytes):"
(cd "$stage" && for f in Murmelo.dll THIRD-PARTY-NOTICES.txt Murmelo-guide.txt SHA256SUMS.txt; do
  printf '  %-24s %9s bytes  sha256 %s\n' "$f" "$(size_of "$f")" "$(sha256sum "$f" | cut -c1-64)"
done)
echo
echo "out/SHA256SUMS:"
(cd "$out" && while read -r sum name; do
  printf '  %-34s %9s bytes  sha256 %s\n' "$name" "$(size_of "$name")" "$sum"
done <SHA256SUMS)
rm -rf "$stage"
