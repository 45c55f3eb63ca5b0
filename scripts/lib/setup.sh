# Shared set-up of scripts/test and scripts/demo (sourced, not run): installs
# the Debian packages the build needs when any is missing, then configures
# and builds the helper and its tests.

MORVIK_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
MORVIK_BUILD_DIR="${MORVIK_BUILD_DIR:-$MORVIK_ROOT/build}"
MORVIK_HELPER="$MORVIK_BUILD_DIR/morvik-ble-helper"

morvik_packages=(
  cmake ninja-build g++ pkg-config
  libboost-json1.81-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 dpkg-dev
  libsdbus-c++-dev dbus-daemon python3-dbusmock python3-dbus python3-gi
  # The real-stack test's VM (tests/realstack/).
  qemu-system-x86 linux-image-amd64 busybox-static bluez bluez-test-tools cpio
)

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

morvik_build() {
  cmake -S "$MORVIK_ROOT" -B "$MORVIK_BUILD_DIR" -G Ninja -DMORVIK_WERROR=ON \
    ${MORVIK_BUILD_TYPE:+-DCMAKE_BUILD_TYPE="$MORVIK_BUILD_TYPE"}
  cmake --build "$MORVIK_BUILD_DIR" --parallel 2
}

morvik_setup() {
  morvik_install_packages
  morvik_build
}
