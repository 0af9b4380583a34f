#!/usr/bin/env bash
# Fetches the private headers of libssh from Debian's source package into a
# cache directory: brivane compiles one small file against them (the channel
# refusal with its proper reason code, see src/ssh/libssh_private.c).
# Usage: libssh-private.sh <cache-dir> <expected-upstream-version>
# Prints the include directory on success. Never touches the checkout.
set -euo pipefail

cache=${1:?cache dir}
want=${2:?expected version}
inc="$cache/libssh-$want/include"

if [ -f "$inc/libssh/session.h" ] && [ -f "$cache/VERSION" ] && [ "$(cat "$cache/VERSION")" = "$want" ]; then
  echo "$inc"
  exit 0
fi

# apt-get source needs a deb-src entry; CI images usually have none.
if ! grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo tee /etc/apt/sources.list.d/brivane-src.sources >/dev/null <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  $sudo apt-get update -q >&2
fi

mkdir -p "$cache/download"
(cd "$cache/download" && apt-get source --download-only libssh >&2)

orig=$(ls "$cache"/download/libssh_*.orig.tar.* 2>/dev/null | head -n1)
if [ -z "$orig" ]; then
  echo "libssh-private: no libssh source archive downloaded" >&2
  exit 1
fi
got=$(basename "$orig" | sed -E 's/^libssh_([^.]+\.[^.]+\.[^.]+)\.orig\..*/\1/')
if [ "$got" != "$want" ]; then
  echo "libssh-private: source package is libssh $got, expected $want" >&2
  exit 1
fi

rm -rf "$cache/libssh-$want"
tar -xf "$orig" -C "$cache" "libssh-$want/include"
echo "$want" >"$cache/VERSION"
echo "$inc"
