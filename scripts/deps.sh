#!/usr/bin/env bash
# The one list of what brivane needs from Debian 12, shared by scripts/run,
# scripts/test, .ci/run and bench/run. Installs only what is missing.
set -euo pipefail

BUILD_PACKAGES=(build-essential cmake ninja-build pkg-config git
  libssh-dev libssl-dev libcurl4-openssl-dev libyaml-cpp-dev nlohmann-json3-dev libfmt-dev zlib1g-dev
  libkrb5-dev)
TEST_PACKAGES=(libgtest-dev googletest openssh-client libcpp-httplib-dev procps psmisc)
# The peers bench/run measures brivane against, plus its scripted chat service.
BENCH_PACKAGES=(openssh-server openssh-client dropbear-bin libcpp-httplib-dev procps)

need_install() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -q
    $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
}

# The MCP tests run the reference servers on Node.js. A machine that already has
# node and npm (for instance from another repository) keeps them: Debian's npm
# package conflicts with other builds of nodejs.
need_node() {
  command -v node >/dev/null || need_install nodejs
  command -v npm >/dev/null || need_install npm
  return 0
}

case "${1:-build}" in
  build) need_install "${BUILD_PACKAGES[@]}" ;;
  test) need_install "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"; need_node ;;
  bench) need_install "${BUILD_PACKAGES[@]}" "${BENCH_PACKAGES[@]}" ;;
  *) echo "usage: $0 [build|test|bench]" >&2; exit 2 ;;
esac
