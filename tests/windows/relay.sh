#!/usr/bin/env bash
# The relay client of the Windows build, under Wine, against the reference
# relay of the Linux build on loopback:
#
#   tests/windows/relay.sh LINUX_BUILD TEST_PROGRAM.exe [gtest options]
#
# Starts a plain relay, a TLS relay whose certificate a test authority signed
# and one whose certificate an unknown authority signed, a TLS 1.1 server
# (openssl s_server, with the test authority's certificate), and a Linux client
# ("Linux Peer", in the room the Windows client joins) that sends 20 voice frames and waits for 20;
# runs the Windows tests with their ports in the environment; then checks what
# the Linux peer heard from the Windows client.
set -euo pipefail
set -m
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/services.sh" # services_relay_port, services_stop_groups
linux=$(cd "$1" && pwd)
program=$2
shift 2
relay=$linux/tools/relay_server/murmelo_relay
peer_client=$linux/tests/relay/relay_test_client
for tool in "$relay" "$peer_client"; do
  [ -x "$tool" ] || { echo "relay.sh: $tool is missing: build the default preset first" >&2; exit 1; }
done
out=$(mktemp -d /tmp/murmelo-windows-relay.XXXXXX)
groups=()
stop_all() {
  services_stop_groups "${groups[@]}"
  rm -rf "$out"
}
trap stop_all EXIT

# The test authority, a certificate for localhost it signs, and the same
# from an authority nobody trusts.
authority() { # NAME
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$out/$1-ca.key" \
    -out "$out/$1-ca.pem" -days 2 -subj "/CN=Murmelo $1 CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$out/$1.key" \
    -out "$out/$1.csr" -subj "/CN=localhost" 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$out/$1.ext"
  openssl x509 -req -in "$out/$1.csr" -CA "$out/$1-ca.pem" -CAkey "$out/$1-ca.key" \
    -CAcreateserial -days 2 -extfile "$out/$1.ext" -out "$out/$1.pem" 2>/dev/null
}
authority test
authority unknown
openssl x509 -in "$out/test-ca.pem" -outform der -out "$out/test-ca.der"

port_of() { # LOG
  local port
  port=$(services_relay_port "$1")
  [ -n "$port" ] || { echo "relay.sh: a relay did not start:" >&2; cat "$1" >&2; exit 1; }
  echo "$port"
}
"$relay" --listen 127.0.0.1 --port 0 >"$out/plain.log" 2>&1 &
groups+=("$!")
"$relay" --listen 127.0.0.1 --port 0 --cert "$out/test.pem" --key "$out/test.key" >"$out/tls.log" 2>&1 &
groups+=("$!")
"$relay" --listen 127.0.0.1 --port 0 --cert "$out/unknown.pem" --key "$out/unknown.key" \
  >"$out/unknown.log" 2>&1 &
groups+=("$!")
plain=$(port_of "$out/plain.log")
tls=$(port_of "$out/tls.log")
unknown=$(port_of "$out/unknown.log")
# Nothing newer than TLS 1.1, which needs OpenSSL's lowest security level; it
# answers any request with a page of its own.
openssl s_server -accept 127.0.0.1:0 -tls1_1 -cipher 'DEFAULT@SECLEVEL=0' -www \
  -cert "$out/test.pem" -key "$out/test.key" </dev/null >"$out/tls11.log" 2>&1 &
groups+=("$!")
tls11=""
for _ in $(seq 50); do
  tls11=$(sed -n 's/^ACCEPT 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$out/tls11.log")
  [ -n "$tls11" ] && break
  sleep 0.1
done
[ -n "$tls11" ] || { echo "relay.sh: the TLS 1.1 server did not start:" >&2; cat "$out/tls11.log" >&2; exit 1; }

# The Linux peer: waits for one other member of "shared", sends 20 frames,
# waits to hear 20, and stays until its input closes.
(sleep 600 | "$peer_client" "$plain" 0123456789abcdef "Linux Peer" 1 2 3 1 20 >"$out/peer.txt") &
groups+=("$!")

status=0
MURMELO_TEST_RELAY_PORT=$plain MURMELO_TEST_PEER="Linux Peer" MURMELO_TEST_TLS_PORT=$tls \
MURMELO_TEST_UNKNOWN_PORT=$unknown MURMELO_TEST_TLS11_PORT=$tls11 MURMELO_TEST_CA="$out/test-ca.der" \
  "$here/../../scripts/windows/wine.sh" "$program" "$@" || status=$?

for _ in $(seq 100); do grep -q '^done' "$out/peer.txt" && break; sleep 0.1; done
echo "relay.sh: the Linux peer reported:"
sed 's/^/  /' "$out/peer.txt"
if ! grep -qE '^heard [0-9]+ 20 1\.500 2\.000 -3\.000 1 wine#0$' "$out/peer.txt"; then
  echo "relay.sh: the Linux peer did not hear the Windows client's 20 frames from (1.5, 2, -3)" >&2
  status=1
fi
exit "$status"
