# Shared set-up of the scripts (sourced, not run): installs the Debian packages
# that are missing, then configures and builds. scripts/test builds everything;
# scripts/demo only the helper, and installs only what that and the demo need.

MORVIK_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
MORVIK_BUILD_DIR="${MORVIK_BUILD_DIR:-$MORVIK_ROOT/build}"
MORVIK_HELPER="$MORVIK_BUILD_DIR/morvik-ble-helper"

# What building the helper and running the demo need: the compiler and the
# libraries the helper links, and the demo's fake bluetoothd on a private bus.
morvik_demo_packages=(
  cmake ninja-build g++ pkg-config
  libboost-json1.81-dev libicu-dev libsdbus-c++-dev
  python3 dbus-daemon python3-dbusmock python3-dbus python3-gi
)

# What the tests, benchmarks and packaging test need on top of that.
morvik_test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  # The sd-bus floor client of the benchmarks (bench/ratios/).
  libsystemd-dev
  dpkg-dev lintian
  # The protocol schema's checks and the two client libraries' tests.
  python3-jsonschema nodejs node-typescript mypy
  # The real-stack test's VM (tests/realstack/).
  qemu-system-x86 linux-image-amd64 busybox-static bluez bluez-test-tools cpio
  # Its printer with a BLE stack of its own runs on Node.js (npm installs it).
  nodejs
)
# Debian's nodejs comes without npm; other builds of nodejs bring their own,
# which Debian's npm would conflict with.
command -v npm >/dev/null 2>&1 || morvik_test_packages+=(npm)

# What morvik_install_packages installs; a script may add to it first.
morvik_packages=("${morvik_demo_packages[@]}" "${morvik_test_packages[@]}")

morvik_install_packages() {
  local missing=() package
  for package in "${morvik_packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$package")
    fi
  done
  if [ "${#missing[@]}" -eq 0 ]; then
    return 0
  fi
  local as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    as_root=(sudo)
  fi
  echo "Installing missing packages: ${missing[*]}"
  "${as_root[@]}" apt-get update
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y --no-install-recommends "${missing[@]}"
}

# Configures the build folder; the arguments are added to cmake's.
morvik_configure() {
  cmake -S "$MORVIK_ROOT" -B "$MORVIK_BUILD_DIR" -G Ninja -DMORVIK_WERROR=ON \
    ${MORVIK_BUILD_TYPE:+-DCMAKE_BUILD_TYPE="$MORVIK_BUILD_TYPE"} "$@"
}

# Everything: the helper, the tests, the fuzz replays and the benchmarks.
morvik_build() {
  morvik_configure -DMORVIK_BUILD_TESTS=ON
  cmake --build "$MORVIK_BUILD_DIR" --parallel 2
}

morvik_setup() {
  morvik_install_packages
  morvik_build
}

# The helper alone, with only the packages that it and the demo need. A build
# folder that is new gets no tests, so that configuring does not look for
# GoogleTest; one that scripts/test made keeps them.
morvik_demo_setup() {
  morvik_packages=("${morvik_demo_packages[@]}")
  morvik_install_packages
  local tests=()
  if [ ! -f "$MORVIK_BUILD_DIR/CMakeCache.txt" ]; then
    tests=(-DMORVIK_BUILD_TESTS=OFF)
  fi
  morvik_configure "${tests[@]}"
  cmake --build "$MORVIK_BUILD_DIR" --parallel 2 --target morvik-ble-helper
}
