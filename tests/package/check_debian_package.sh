#!/usr/bin/env bash
# Builds the Debian package from the build tree given as $1 as the README says, checks what it
# declares and holds, unpacks it and runs the helper it installs.
set -euo pipefail
build_dir="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The documented command, which leaves the package in build/package/.
rm -rf "$build_dir/package"
cmake --build "$build_dir" --target package > "$work/cpack.log" ||
  { cat "$work/cpack.log"; exit 1; }
package="$(ls "$build_dir"/package/*.deb)"

fail() { echo "FAIL: $*" >&2; exit 1; }

info="$(dpkg-deb -I "$package")"
echo "$info"
grep -q "^ Package: morvik-ble-helper$" <<<"$info" || fail "package name"
grep -q "^ Version: 1.1.0$" <<<"$info" || fail "version"
depends="$(sed -n 's/^ Depends: //p' <<<"$info")"
for library in libboost-json1.81.0 libicu72 libstdc++6 libc6; do
  grep -q "\b$library\b" <<<"$depends" || fail "no dependency on $library in: $depends"
done

contents="$(dpkg-deb -c "$package")"
echo "$contents"
for path in ./usr/bin/morvik-ble-helper ./usr/share/doc/morvik-ble-helper/README.md \
  ./usr/share/man/man1/morvik-ble-helper.1.gz ./usr/share/doc/morvik-ble-helper/changelog.gz \
  ./usr/share/doc/morvik-ble-helper/copyright; do
  grep -q " $path$" <<<"$contents" || fail "$path missing"
done
grep -q "^-rwxr-xr-x .* ./usr/bin/morvik-ble-helper$" <<<"$contents" || fail "helper not executable"
# The schema and both clients, with their examples.
data=./usr/share/morvik-ble-helper
for path in $data/protocol.schema.json $data/clients/README.md \
  $data/clients/node/morvik-ble-helper.mjs $data/clients/node/morvik-ble-helper.d.mts \
  $data/clients/node/examples/print-receipt.mjs $data/clients/python/morvik_ble_helper.py \
  $data/clients/python/examples/print_receipt.py; do
  grep -q " $path$" <<<"$contents" || fail "$path missing"
done

dpkg-deb -x "$package" "$work/root"
version="$("$work/root/usr/bin/morvik-ble-helper" --version)"
[ "$version" = '{"name":"MorvikBleHelper","version":"1.1.0"}' ] || fail "--version printed $version"

# The manual page is whole: man renders it without a complaint.
man_warnings="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l \
  "$work/root/usr/share/man/man1/morvik-ble-helper.1.gz" 2>&1 >/dev/null)"
[ -z "$man_warnings" ] || fail "man reports: $man_warnings"

# Every file an installed document names is installed, or is in the source
# repository and the document says that such files are there.
python3 "$(dirname "$0")/check_named_files.py" "$work/root" "$(dirname "$0")/../.." "$build_dir" ||
  fail "an installed document names a file that is neither installed nor in the repository"

# The installed examples run against the installed helper and their clients.
installed_data="$work/root/usr/share/morvik-ble-helper"
printed="$(MORVIK_BLE_HELPER="$work/root/usr/bin/morvik-ble-helper" MORVIK_BLE_BACKEND=simulated \
  PYTHONDONTWRITEBYTECODE=1 python3 "$installed_data/clients/python/examples/print_receipt.py")"
grep -qx "Printed 81 bytes" <<<"$printed" || fail "the installed Python example printed: $printed"
printed="$(MORVIK_BLE_HELPER="$work/root/usr/bin/morvik-ble-helper" MORVIK_BLE_BACKEND=simulated \
  node "$installed_data/clients/node/examples/print-receipt.mjs")"
grep -qx "Printed 81 bytes" <<<"$printed" || fail "the installed Node example printed: $printed"

# A native package's version is its changelog's latest entry.
changelog_version="$(zcat "$work/root/usr/share/doc/morvik-ble-helper/changelog.gz" |
  sed -n '1s/^morvik-ble-helper (\([^)]*\)).*/\1/p')"
[ "$changelog_version" = 1.1.0 ] || fail "changelog's latest version is $changelog_version"

# Debian's own checker, where it is installed (scripts/test installs it): no
# error and no warning. What it merely notes (I:) or what an override in
# packaging/deb/lintian-overrides explains does not fail.
if command -v lintian >/dev/null; then
  lintian --fail-on error,warning "$package" ||
    fail "lintian found errors or warnings"
else
  echo "lintian is not installed: the package was not checked by it"
fi
echo "package ok: $(basename "$package")"
