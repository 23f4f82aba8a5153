#!/usr/bin/env bash
# The relay as a Debian package: the program (stripped), its systemd unit,
# its configuration file and its options file (conffiles), its notices as the package's copyright file
# and its documentation; the dependencies are the shared libraries' packages
# as dpkg-shlibdeps finds them.
#
#   relay_deb.sh PROGRAM LINK_MAP OUT_DIR
#
# Prints the package's path.
set -euo pipefail

program=$1 map=$2 out=$3
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$here/project.sh"
version=$(project_version "$root")
package=murmelo-relay
work=$(mktemp -d /tmp/murmelo-relay-deb.XXXXXX)
trap 'rm -rf "$work"' EXIT
tree=$work/$package

install -d "$tree/DEBIAN" "$tree/usr/bin" "$tree/lib/systemd/system" "$tree/etc/default" \
  "$tree/usr/share/doc/$package"
# The package's files are the same whoever builds it: no build path and no
# debug information in the program, and every file's time the commit's.
objcopy --strip-unneeded --remove-section=.comment "$program" "$tree/usr/bin/murmelo_relay"
chmod 755 "$tree/usr/bin/murmelo_relay"
install -m 644 "$here/relay/murmelo-relay.service" "$tree/lib/systemd/system/"
install -m 644 "$here/relay/murmelo-relay.default" "$tree/etc/default/murmelo-relay"
install -m 644 "$here/relay/murmelo-relay.conf" "$tree/etc/murmelo-relay.conf"
install -m 755 "$here/relay/postinst" "$here/relay/prerm" "$here/relay/postrm" "$tree/DEBIAN/"
install -m 644 "$root/docs/relay-server.md" "$tree/usr/share/doc/$package/relay-server.md"
python3 "$here/notices.py" relay "$map" --output "$tree/usr/share/doc/$package/copyright" \
  --title "The Murmelo relay $version (/usr/bin/murmelo_relay), $(project_copyright "$root")" \
  >/dev/null
printf '%s\n' /etc/default/murmelo-relay /etc/murmelo-relay.conf > "$tree/DEBIAN/conffiles"

# dpkg-shlibdeps reads the package's name from a debian/control beside it.
mkdir -p "$work/debian"
printf 'Source: murmelo\n\nPackage: %s\nArchitecture: amd64\n' "$package" > "$work/debian/control"
depends=$(cd "$work" && dpkg-shlibdeps -O "$tree/usr/bin/murmelo_relay" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
size=$(du -sk --exclude=DEBIAN "$tree" | cut -f1)
cat > "$tree/DEBIAN/control" <<EOT
Package: $package
Version: $version
Architecture: amd64
Maintainer: Murmelo maintainers <maintainers@murmelo.invalid>
Installed-Size: $size
Depends: $depends, init-system-helpers (>= 1.54)
Suggests: nats-server
Section: net
Priority: optional
Description: relay server of the Murmelo positional voice chat
 murmelo_relay is the WebSocket server that Murmelo's game addon connects to:
 it puts players into rooms, one per map of a game server, and forwards each
 player's voice to the others in the room. The package runs it as the systemd
 service murmelo-relay, configured in /etc/murmelo-relay.conf; several
 processes on one port and relays on several machines join through NATS.
EOT

epoch=$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 0)
find "$tree" -exec touch -h -d "@$epoch" {} +
mkdir -p "$out"
deb=$out/${package}_${version}_amd64.deb
SOURCE_DATE_EPOCH=$epoch dpkg-deb --root-owner-group -Zxz --build "$tree" "$deb" >/dev/null
echo "$deb"
