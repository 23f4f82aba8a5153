#!/usr/bin/env bash
# Installs everything the build, the tests and the main job need on Debian 12.
# Idempotent: a second run only checks. Must run as root (or through sudo).
# With --windows it also installs the Windows toolchain and Wine and builds
# the Windows dependencies (scripts/windows/setup.sh).
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  exec sudo -E bash "$0" "$@"
fi
cd "$(dirname "$0")/.."
source scripts/debian-archive.sh
windows=""
[ "${1:-}" = "--windows" ] && windows=1

export DEBIAN_FRONTEND=noninteractive

# Packages from Debian 12 itself.
BOOKWORM_PACKAGES=(
  build-essential cmake ninja-build pkg-config git clang clang-format libclang-rt-14-dev lld
  libopus-dev libimgui-dev libstb-dev nlohmann-json3-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost-dev libssl-dev openssl ca-certificates libnats-dev nats-server
  libglfw3-dev libgl-dev xvfb xauth
  pulseaudio pulseaudio-utils espeak-ng sox gnuplot-nox
  python3 python3-numpy
  vde-switch vde-wirefilter nftables iproute2 iputils-ping
)
# Not in Debian 12: taken from newer suites, and only these (see the pin below).
NEWER_PACKAGES=(libminiaudio-dev/trixie librnnoise-dev/sid librnnoise0/sid)

missing=()
for p in "${BOOKWORM_PACKAGES[@]}" libminiaudio-dev librnnoise-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  [ -z "$windows" ] || exec bash scripts/windows/setup.sh
  exit 0
fi
echo "setup: installing ${missing[*]}"

# The newer suites come from the same archive as the machine's own Debian
# entry, with its signing key, pinned below bookworm so that nothing else is
# upgraded from them.
newer_list=/etc/apt/sources.list.d/murmelo-newer.sources
if [ ! -f "$newer_list" ]; then
  read -r uri keyring < <(debian_archive) || exit 1
  cat > "$newer_list" <<EOT
Types: deb
URIs: $uri
Suites: trixie sid
Components: main
Signed-By: $keyring
EOT
  cat > /etc/apt/preferences.d/murmelo-newer <<'EOT'
Package: *
Pin: release n=trixie
Pin-Priority: 60

Package: *
Pin: release n=sid
Pin-Priority: 50
EOT
fi

apt-get update -q
apt-get install -y -q --no-install-recommends "${BOOKWORM_PACKAGES[@]}"
apt-get install -y -q --no-install-recommends "${NEWER_PACKAGES[@]}"
echo "setup: done"
[ -z "$windows" ] || exec bash scripts/windows/setup.sh
