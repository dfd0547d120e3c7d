#!/usr/bin/env bash
# Installs the Debian packages the build needs (skipping what is installed) and VYR Studio's npm
# packages (three.js for its page, playwright-core for its end-to-end test, from Studio/web's lock
# file), then configures and builds the Release tree in build/release. As root it runs apt-get;
# otherwise it prints the one install line to run and stops.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ pkg-config zlib1g-dev libsimdjson-dev libspdlog-dev libfmt-dev
          libgtest-dev libgmock-dev libbenchmark-dev libtinygltf-dev nlohmann-json3-dev
          clang libclang-rt-14-dev libcpp-httplib-dev chromium)
# node and npm from Debian only when the commands are missing: a node installed otherwise brings
# its own npm, which Debian's npm package would conflict with.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages. Install them with:"
    echo "sudo apt-get install -y ${missing[*]}"
    exit 1
  fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if ! apt-get install -y --no-install-recommends "${missing[@]}"; then
    apt-get update
    apt-get install -y --no-install-recommends "${missing[@]}"
  fi
fi

# The studio's npm packages, exactly as locked.
if [ ! -f Studio/web/node_modules/.package-lock.json ] ||
   [ Studio/web/package-lock.json -nt Studio/web/node_modules/.package-lock.json ]; then
  (cd Studio/web && npm ci --no-audit --no-fund)
fi

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVYR_WERROR=ON \
      -DVYR_BUILD_TESTS=ON -DVYR_BUILD_BENCH=ON >/dev/null
cmake --build build/release
