#!/bin/sh
# Checks the systemd unit with systemd-analyze.
#
#   check_unit.sh verify   UNIT BINARY MANPAGE   # systemd-analyze verify passes
#   check_unit.sh security UNIT MAX              # offline exposure rating at most MAX
#
# verify runs on a copy whose ExecStart names BINARY (the unit's /usr/bin/ostrand is
# not installed here), with MANPAGE where `man` finds it, so that the unit's
# Documentation=man:ostrand(1) resolves as it does once the package is installed.
set -eu
mode=$1
unit=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

case $mode in
verify)
	binary=$3
	manpage=$4
	grep -q '^ExecStart=/usr/bin/ostrand$' "$unit" || { echo "ExecStart is not /usr/bin/ostrand"; exit 1; }
	mkdir -p "$tmp/man/man1"
	cp "$manpage" "$tmp/man/man1/"
	sed "s|^ExecStart=/usr/bin/ostrand\$|ExecStart=$binary|" "$unit" >"$tmp/$(basename "$unit")"
	out=$(MANPATH="$tmp/man" systemd-analyze verify "$tmp/$(basename "$unit")" 2>&1) || {
		echo "$out"
		exit 1
	}
	# verify reports some problems without failing; any output is one.
	if [ -n "$out" ]; then
		echo "$out"
		exit 1
	fi
	echo "systemd-analyze verify: no findings"
	;;
security)
	max=$3
	systemd-analyze security --offline=true "$unit" >"$tmp/report" 2>&1 || true
	cat "$tmp/report"
	level=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' "$tmp/report")
	[ -n "$level" ] || { echo "no exposure level in the report"; exit 1; }
	awk -v l="$level" -v m="$max" 'BEGIN { exit !(l <= m) }' || {
		echo "exposure $level is above $max"
		exit 1
	}
	echo "exposure $level (at most $max)"
	;;
*)
	echo "usage: check_unit.sh verify UNIT BINARY MANPAGE | security UNIT MAX" >&2
	exit 2
	;;
esac
