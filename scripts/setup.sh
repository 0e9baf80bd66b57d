#!/usr/bin/env bash
# Installs whatever the build and the tests need and is missing (Debian), then configures
# ./build and builds the bundle in it: the command and the stand-in application (the test
# command builds the tests there too). Safe to run again: it installs and rebuilds only what is
# missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ cmake ninja-build pkg-config libsimdjson-dev nettle-dev libasio-dev libplist-dev
          libgtest-dev libgmock-dev libbenchmark-dev nodejs npm clang libclang-rt-14-dev
          libc++-dev libc++abi-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# A Node.js from elsewhere (with its own npm) serves as well as Debian's.
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/nodejs}"); missing=("${missing[@]/npm}")
fi
read -ra missing <<<"${missing[*]}"
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""; [ "$(id -u)" = 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# The clients are installed again whenever the lock file is newer than npm's last install.
lock=tests/e2e/package-lock.json installed=tests/e2e/node_modules/.package-lock.json
if [ -f "$lock" ] && [ ! "$installed" -nt "$lock" ]; then
  echo "setup: installing the end-to-end test clients"
  (cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error)
fi

# A unity build: each library and test program compiles as one source, in a third less time.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_UNITY_BUILD=ON \
  -DPALLAX_TEST_COMPILE_OPTIONS=-Og >/dev/null
cmake --build build --target pallax-mcp Pallax
