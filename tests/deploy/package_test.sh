#!/bin/sh
# Builds the Debian package from a build tree with cpack and checks it: name, fields,
# dependencies from dpkg-shlibdeps, files with owners and modes, the conffile, a
# stripped binary that runs, the example environment, copyright and changelog, the
# unit against the packaged binary and manual page, and lintian.
#
#   package_test.sh BUILD_DIR SOURCE_DIR
set -eu
build=$1
src=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# Into a folder of its own: the build tree is left as it is.
if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/out" >"$tmp/cpack.log" 2>&1; then
	cat "$tmp/cpack.log"
	fail "cpack failed"
fi
set -- "$tmp"/out/*.deb
[ $# -eq 1 ] && [ -f "$1" ] || fail "expected one .deb, got: $*"
deb=$1
version=$(dpkg-deb -f "$deb" Version)
[ "$(basename "$deb")" = "ostrand_${version}_amd64.deb" ] || fail "file name $(basename "$deb")"
echo "package: $(basename "$deb")"
dpkg-deb -I "$deb"

for field in Package:ostrand Architecture:amd64 Section:net Priority:optional; do
	[ "$(dpkg-deb -f "$deb" "${field%%:*}")" = "${field#*:}" ] || fail "field ${field%%:*}"
done

# Every library the binary needs comes from a package that Depends names.
dpkg-deb -x "$deb" "$tmp/root"
binary=$tmp/root/usr/bin/ostrand
depends=$(dpkg-deb -f "$deb" Depends)
[ -n "$depends" ] || fail "no Depends"
ldd "$binary" >"$tmp/ldd"
for lib in $(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
	path=$(awk -v l="$lib" '$1 == l && $2 == "=>" { print $3; exit }' "$tmp/ldd")
	[ -n "$path" ] || fail "$lib not found by ldd"
	owner=$(dpkg -S "$(readlink -f "$path")" 2>/dev/null | head -n1 | cut -d: -f1) || true
	[ -n "$owner" ] || owner=$(dpkg -S "$path" | head -n1 | cut -d: -f1)
	echo "$depends" | tr ',' '\n' | grep -q "^ *$owner\b" || fail "$lib ($owner) is not in Depends: $depends"
done

# Files, owners and modes.
dpkg-deb -c "$deb" >"$tmp/contents"
expect_entry() { # mode path
	grep -Eq "^$1 root/root +[0-9]+ [0-9-]+ [0-9:]+ \./$2\$" "$tmp/contents" ||
		fail "$2 is not $1 root/root: $(grep " ./$2\$" "$tmp/contents" || echo missing)"
}
expect_entry -rwxr-xr-x usr/bin/ostrand
expect_entry -rw-r--r-- usr/lib/systemd/system/ostrand.service
expect_entry -rw-r----- etc/ostrand/ostrand.env
for doc in copyright changelog.Debian.gz README.md deploy.md openapi.yaml; do
	expect_entry -rw-r--r-- "usr/share/doc/ostrand/$doc"
done
expect_entry -rw-r--r-- usr/share/man/man1/ostrand.1.gz
if awk '{ print $6 }' "$tmp/contents" | grep -v '/$' | grep -Ev '^\./(usr/bin|usr/lib/systemd/system|etc/ostrand|usr/share/(doc/ostrand|man/man1|lintian/overrides))/'; then
	fail "files outside the expected folders"
fi

dpkg-deb -e "$deb" "$tmp/control"
[ "$(cat "$tmp/control/conffiles")" = /etc/ostrand/ostrand.env ] || fail "conffiles: $(cat "$tmp/control/conffiles")"

# Stripped, and it runs: without NWC_URI it stops with status 101.
if readelf -S "$binary" | grep -Eq '\.symtab|\.debug_'; then fail "the binary is not stripped"; fi
status=0
env -i "$binary" >"$tmp/run.out" 2>&1 || status=$?
[ $status -eq 101 ] && grep -q 'NWC_URI environment variable is required' "$tmp/run.out" ||
	fail "the packaged binary: status $status, $(cat "$tmp/run.out")"

# The example environment sets one thing, the store: a SQLite file in the folder that
# the unit's StateDirectory= makes writable for its dynamic user (anywhere else the
# sandbox refuses the write and the store never opens). Everything else is commented
# out, and every variable the service reads is there (but the two the unit sets: NWC_URI
# through its _FILE form, and NO_COLOR).
env_file=$tmp/root/etc/ostrand/ostrand.env
unit_file=$tmp/root/usr/lib/systemd/system/ostrand.service
settings=$(grep -Ev '^(#.*)?$' "$env_file" || true)
[ "$settings" = "OSTRAND_DATABASE_URL=sqlite:/var/lib/ostrand/ostrand.db" ] ||
	fail "ostrand.env sets other than the store: $settings"
state=$(sed -n 's/^StateDirectory=//p' "$unit_file")
[ "$state" = ostrand ] || fail "the unit's StateDirectory is '$state', not the store's folder ostrand"
grep -Eq '^(ReadWritePaths|ProtectSystem=(full|true|no|false)$)' "$unit_file" &&
	fail "the unit opens more than its state folder for writing"
for var in $(grep -rohE '"(NWC|OSTRAND|WEBHOOK|PORT|ALL_PROXY|HTTPS?_PROXY|NO_PROXY|NO_COLOR)[A-Z_]*"' "$src/src" | tr -d '"' | sort -u); do
	case $var in NWC_URI | NWC_URI_FILE | NO_COLOR) continue ;; esac
	grep -Eq "^#?$var=" "$env_file" || fail "ostrand.env does not describe $var"
done

head -n1 "$tmp/root/usr/share/doc/ostrand/copyright" |
	grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
	fail "copyright is not machine-readable"
zcat "$tmp/root/usr/share/doc/ostrand/changelog.Debian.gz" | head -n1 | grep -q "^ostrand ($version) " ||
	fail "changelog does not start with this version"
grep -q "^  version: ${version%-*}\$" "$tmp/root/usr/share/doc/ostrand/openapi.yaml" ||
	fail "openapi.yaml's info.version is not ${version%-*}"

sh "$src/tests/deploy/check_unit.sh" verify "$tmp/root/usr/lib/systemd/system/ostrand.service" \
	"$binary" "$tmp/root/usr/share/man/man1/ostrand.1.gz"

# lintian: no error and no warning; info tags are shown, not fatal. The overridden
# tags (packaging/lintian-overrides, each with its reason) are listed too.
lintian --fail-on error,warning --display-info "$deb" >"$tmp/lintian" 2>&1 || {
	cat "$tmp/lintian"
	fail "lintian"
}
cat "$tmp/lintian"
lintian --show-overrides "$deb" 2>/dev/null | grep '^[ON]:' || true
echo "package OK"
