#!/usr/bin/env bash
# The Windows build's toolchain and dependencies, all from Debian: mingw-w64
# and Wine from bookworm's packages, and Opus, Dear ImGui 1.86, RNNoise and
# GoogleTest built for Windows from Debian's sources (apt-get source, and
# /usr/src/googletest) into build/windows-deps (or the folder given as $1).
# The header-only libraries (miniaudio, nlohmann/json, fmt) are Debian's own
# headers, seen through a private include folder of links to them alone.
# For the release's notices, the copyright file of each library built from
# source goes to licenses/NAME.txt (Debian's, or upstream's where only that
# was fetched), and the source packages' names and versions to
# licenses/sources.txt. Idempotent: a folder built by the same recipe is
# kept. Must run as root.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  exec sudo -E bash "$0" "$@"
fi
script=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
cd "$(dirname "$0")/../.."
root=$PWD
source scripts/debian-archive.sh
export DEBIAN_FRONTEND=noninteractive

deps=${1:-$root/build/windows-deps}
toolchain=$root/cmake/WindowsToolchain.cmake

PACKAGES=(
  gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  mingw-w64-tools wine64 dpkg-dev clang lld llvm-14
  libgtest-dev libminiaudio-dev nlohmann-json3-dev libfmt-dev cmake ninja-build pkg-config
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# Source packages come from bookworm, from the machine's own archive entry.
src_list=/etc/apt/sources.list.d/murmelo-bookworm-src.sources
if [ ! -f "$src_list" ]; then
  read -r uri keyring < <(debian_archive) || exit 1
  cat > "$src_list" <<EOT
Types: deb-src
URIs: $uri
Suites: bookworm
Components: main
Signed-By: $keyring
EOT
  apt-get update -q
elif [ ${#missing[@]} -gt 0 ]; then
  apt-get update -q
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup (windows): installing ${missing[*]}"
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The recipe is this script and the toolchain file: a change to either builds again.
recipe=$(cat "$script" "$toolchain" | sha256sum | cut -c1-16)
if [ -f "$deps/recipe" ] && [ "$(cat "$deps/recipe")" = "$recipe" ]; then
  exit 0
fi
echo "setup (windows): building the Windows dependencies into $deps"
start=$(date +%s)
rm -rf "$deps"
mkdir -p "$deps/src" "$deps/include" "$deps/lib/pkgconfig" "$deps/licenses"
jobs=$(( $(nproc) < 6 ? $(nproc) : 6 ))
cross=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DMURMELO_WINDOWS_DEPS="$deps"
       -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$deps" -DBUILD_SHARED_LIBS=OFF)
CC=x86_64-w64-mingw32-gcc-posix
CXX=x86_64-w64-mingw32-g++-posix
AR=x86_64-w64-mingw32-ar
# The sources' folder is this machine's: the file names that assertions keep
# start at the package's own folder instead, so that a released module holds
# no path of the machine that built it.
prefix_map="-ffile-prefix-map=$deps/src/="
export CFLAGS="$prefix_map" CXXFLAGS="$prefix_map"

# Header-only libraries: links to Debian's headers alone, never all of /usr/include.
mkdir -p "$deps/include/system"
ln -s /usr/include/miniaudio.h "$deps/include/system/miniaudio.h"
ln -s /usr/include/nlohmann "$deps/include/system/nlohmann"
ln -s /usr/include/fmt "$deps/include/system/fmt"

cd "$deps/src"
# The sources are no git checkouts: keep Opus from asking the project's git for a version.
export GIT_CEILING_DIRECTORIES=$deps/src
# Opus.
apt-get source -q opus/bookworm >/dev/null
opus_dir=$(find . -maxdepth 1 -type d -name 'opus-*' | head -n 1)
touch "$opus_dir/opus_buildtype.cmake"  # made by the autotools release, absent in the source
cmake -S "$opus_dir" -B opus-build "${cross[@]}" -DOPUS_STACK_PROTECTOR=OFF \
  -DOPUS_BUILD_PROGRAMS=OFF -DOPUS_BUILD_TESTING=OFF >opus-configure.log
cmake --build opus-build -j "$jobs" >opus-build.log
cmake --install opus-build >/dev/null
# Opus's CMake writes its library's interface number (0.8.0) as the package's
# version; the version is the release's, as its autotools build writes it.
opus_version=$(sed -n 's/^PACKAGE_VERSION="\(.*\)"$/\1/p' "$opus_dir/package_version")
sed -i "s/^Version: .*/Version: $opus_version/" "$deps/lib/pkgconfig/opus.pc"
cp "$opus_dir/debian/copyright" "$deps/licenses/opus.txt"

# Dear ImGui 1.86: the library without backends (the Windows host stand-in is headless).
apt-get source -q imgui/bookworm >/dev/null
imgui_dir=$(find . -maxdepth 1 -type d -name 'imgui-*' | head -n 1)
mkdir -p imgui-build "$deps/include/imgui"
for f in imgui imgui_draw imgui_tables imgui_widgets imgui_demo; do
  $CXX -O2 -std=c++17 $prefix_map -c "$imgui_dir/$f.cpp" -o "imgui-build/$f.o" &
done
wait
$AR rcs "$deps/lib/libimgui.a" imgui-build/*.o
cp "$imgui_dir"/imgui.h "$imgui_dir"/imgui_internal.h "$imgui_dir"/imconfig.h \
  "$imgui_dir"/imstb_*.h "$deps/include/imgui/"
cp "$imgui_dir/debian/copyright" "$deps/licenses/imgui.txt"

# RNNoise, with its trained model, as Debian ships it inside obs-studio's source.
apt-get source -q --download-only obs-studio/bookworm >/dev/null
obs_tar=$(find . -maxdepth 1 -name 'obs-studio_*.orig.tar.*' | head -n 1)
tar -xf "$obs_tar" --wildcards '*/plugins/obs-filters/rnnoise/*'
rnnoise_dir=$(find . -type d -path '*/plugins/obs-filters/rnnoise' | head -n 1)
mkdir -p rnnoise-build
for f in denoise rnn rnn_data pitch kiss_fft celt_lpc; do
  $CC -O2 $prefix_map -I"$rnnoise_dir/include" -c "$rnnoise_dir/src/$f.c" -o "rnnoise-build/$f.o" &
done
wait
$AR rcs "$deps/lib/librnnoise.a" rnnoise-build/*.o
cp "$rnnoise_dir/include/rnnoise.h" "$deps/include/rnnoise.h"
cp "$rnnoise_dir/COPYING" "$deps/licenses/rnnoise.txt"
cat > "$deps/lib/pkgconfig/rnnoise.pc" <<EOT
prefix=$deps
Name: rnnoise
Description: RNNoise noise suppression (from Debian's obs-studio source)
Version: 0.0
Cflags: -I\${prefix}/include
Libs: -L\${prefix}/lib -lrnnoise
EOT

# GoogleTest from Debian's source in /usr/src, for the Windows test programs.
cmake -S /usr/src/googletest -B gtest-build "${cross[@]}" -DBUILD_GMOCK=ON \
  -DINSTALL_GTEST=ON >gtest-configure.log
cmake --build gtest-build -j "$jobs" >gtest-build.log
cmake --install gtest-build >/dev/null

# Which source packages the libraries come from, for the notices.
for dsc in *.dsc; do basename "$dsc" .dsc; done > "$deps/licenses/sources.txt"

cd "$root"
rm -rf "$deps/src"
echo "$recipe" > "$deps/recipe"
echo "setup (windows): dependencies built in $(( $(date +%s) - start )) s"
