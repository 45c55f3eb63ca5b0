#!/usr/bin/env bash
# Builds the Debian package from the build tree given as $1, checks what it
# declares and holds, unpacks it and runs the helper it installs.
set -euo pipefail
build_dir="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work" > "$work/cpack.log" ||
  { cat "$work/cpack.log"; exit 1; }
package="$(ls "$work"/*.deb)"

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

dpkg-deb -x "$package" "$work/root"
version="$("$work/root/usr/bin/morvik-ble-helper" --version)"
[ "$version" = '{"name":"MorvikBleHelper","version":"1.1.0"}' ] || fail "--version printed $version"

# The manual page is whole: man renders it without a complaint.
man_warnings="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l \
  "$work/root/usr/share/man/man1/morvik-ble-helper.1.gz" 2>&1 >/dev/null)"
[ -z "$man_warnings" ] || fail "man reports: $man_warnings"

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
