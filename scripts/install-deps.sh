#!/usr/bin/env bash
# Installs every Debian package that building and testing need and that is missing.
# Runs apt-get only when something is missing, so a second call costs a dpkg query.
set -euo pipefail

packages=(
  # toolchain
  cmake ninja-build g++ clang libclang-rt-14-dev pkg-config git
  # libraries
  libboost1.81-dev libboost-json1.81-dev libssl-dev libsqlite3-dev
  libcurl4-openssl-dev libpugixml-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  sqlite3 curl openssl python3 procps iproute2
  chromium
  golang-go golang-github-vmware-govmomi-dev
  # benchmarks: the HTTP load harness (bench/http) and the server it is measured against
  wrk nginx-light
  # operations: the metrics scraper and its checker (prometheus, promtool), and the Debian
  # package's build and checks (dpkg-shlibdeps, dpkg-deb, fakeroot, lintian, systemd-analyze)
  prometheus dpkg-dev fakeroot lintian systemd util-linux
  # asset build (Node.js may also come from outside Debian; checked below)
  nodejs
)

# One dpkg query for all; it prints nothing for packages it has never heard of.
declare -A installed=()
while read -r name status; do
  if [ "$status" = "installed" ]; then installed[${name%%:*}]=1; fi
done < <(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}" >&2
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
