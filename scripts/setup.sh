#!/usr/bin/env bash
# Installs the Debian packages the build needs (skipping what is installed), the glTF validator
# the tests run (npm ci in tests/gltf-validator) and VYR Studio's npm packages (npm ci in
# Studio/web: three.js for its page, playwright-core for its end-to-end test), then configures and
# builds the Release tree in build/release. As root it runs apt-get; otherwise it prints the one
# install line to run and stops.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ pkg-config zlib1g-dev libdeflate-dev libsimdjson-dev libspdlog-dev libfmt-dev
          libgtest-dev libgmock-dev libbenchmark-dev libtinygltf-dev nlohmann-json3-dev
          clang libclang-rt-14-dev python3 python3-jsonschema graphviz libcpp-httplib-dev chromium)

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

# Node and npm for the glTF validator and the studio: Debian's packages only when the commands are
# missing (a node installed another way stays; Debian's npm conflicts with some of those).
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "node/npm missing: the glTF validation and studio end-to-end tests will be skipped. Install them with:"
    echo "sudo apt-get install -y nodejs npm"
  else
    echo "Installing: nodejs npm"
    export DEBIAN_FRONTEND=noninteractive
    if ! apt-get install -y --no-install-recommends nodejs npm; then
      apt-get update
      apt-get install -y --no-install-recommends nodejs npm
    fi
  fi
fi
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  (cd tests/gltf-validator && npm ci --no-audit --no-fund --loglevel=error)
  (cd Studio/web && npm ci --no-audit --no-fund --loglevel=error)
fi

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVYR_WERROR=ON \
      -DVYR_BUILD_TESTS=ON -DVYR_BUILD_BENCH=ON >/dev/null
cmake --build build/release
