# The machine's own Debian archive entry, for the apt sources the setup adds:
# debian_archive prints "URI KEYRING" of the first entry that serves bookworm
# (not the security archive), or fails when there is none. Sourced by the
# setup scripts.
debian_archive() {
  local uri="" keyring=""
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    # First deb822 stanza whose suites name bookworm.
    read -r uri keyring < <(awk '
      /^[[:space:]]*$/ { if (u != "" && s ~ /(^| )bookworm( |$)/) { print u, k; exit } u=""; s=""; k="" ; next }
      /^URIs:/ { u=$2 } /^Suites:/ { $1=""; s=$0 } /^Signed-By:/ { k=$2 }
      END { if (u != "" && s ~ /(^| )bookworm( |$)/) print u, k }' /etc/apt/sources.list.d/debian.sources | head -n 1) || true
  fi
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk '$1 == "deb" && $0 ~ / bookworm / { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' /etc/apt/sources.list)
  fi
  if [ -z "$uri" ]; then
    echo "setup: no Debian archive entry found in the apt sources" >&2
    return 1
  fi
  echo "$uri ${keyring:-/usr/share/keyrings/debian-archive-keyring.gpg}"
}
