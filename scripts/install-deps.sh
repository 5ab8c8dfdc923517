#!/usr/bin/env bash
# Installs what building, running and testing need on Debian 12. Safe to run again.
set -euo pipefail
pkgs=(build-essential cmake ninja-build pkg-config git
      libboost1.81-dev libnghttp2-dev libssl-dev libargon2-dev libsqlite3-dev libtomlplusplus-dev
      libfmt-dev libicu-dev zlib1g-dev libgtest-dev libgmock-dev
      libcurl4-openssl-dev curl nghttp2-client sqlite3 openssl)
if [ "${1:-}" = "--bench" ]; then
  pkgs+=(wrk nginx-light python3 time)  # bench/http: load generators, the reference server, CPU use
fi
if [ "${1:-}" = "--test" ]; then
  pkgs+=(chromium)  # headless-browser tests of the GUI, driven from Node.js
  # Node.js and npm may come from outside Debian's packages; install Debian's only when absent.
  command -v node >/dev/null 2>&1 || pkgs+=(nodejs)
  command -v npm >/dev/null 2>&1 || pkgs+=(npm)
  pkgs+=(clang-16 libclang-rt-16-dev)  # libFuzzer build of tests/fuzz (clang 14 cannot compile <expected>)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
