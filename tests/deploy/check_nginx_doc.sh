#!/bin/sh
# Checks the nginx configuration that docs/deploy.md shows: each ```nginx block of the
# guide is, line for line, one of the files in docs/nginx/ (which the package installs
# and the scale-out test runs), and `nginx -t` accepts the site as written, TLS and
# HTTP/2 included, with the snippet where the guide installs it.
#
#   check_nginx_doc.sh SOURCE_DIR [NGINX]
#
# Only paths move into a temporary folder (the snippet's include, the log, a throwaway
# self-signed certificate); every directive is the guide's.
set -eu
src=$(cd "$1" && pwd)
nginx=${2:-/usr/sbin/nginx}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# The guide's nginx blocks, one file each (block.1, block.2, ...).
awk -v dir="$tmp" '
	/^```nginx$/ { n++; out = dir "/block." n; printf "" > out; inside = 1; next }
	/^```$/ && inside { inside = 0; close(out); next }
	inside { print > out }
' "$src/docs/deploy.md"
[ -f "$tmp/block.1" ] || fail "docs/deploy.md has no nginx block"
for block in "$tmp"/block.*; do
	found=""
	for conf in "$src"/docs/nginx/*.conf; do
		cmp -s "$block" "$conf" && found=$conf
	done
	[ -n "$found" ] || {
		echo "this nginx block of docs/deploy.md matches no file in docs/nginx:"
		cat "$block"
		for conf in "$src"/docs/nginx/*.conf; do diff -u "$conf" "$block" || true; done
		fail "docs/deploy.md and docs/nginx differ"
	}
	echo "$(basename "$found"): the guide shows it as it is"
done
for conf in "$src"/docs/nginx/*.conf; do
	shown=""
	for block in "$tmp"/block.*; do cmp -s "$block" "$conf" && shown=yes; done
	[ -n "$shown" ] || fail "docs/deploy.md does not show $(basename "$conf")"
done

if [ ! -x "$nginx" ]; then
	echo "SKIP: $nginx is not installed"
	exit 0
fi
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=wallet.example.org \
	-keyout "$tmp/key.pem" -out "$tmp/cert.pem" >/dev/null 2>&1 || fail "openssl could not make a certificate"
sed -e "s|/etc/nginx/snippets/ostrand-proxy.conf|$src/docs/nginx/ostrand-proxy.conf|" \
	-e "s|/etc/ssl/certs/wallet.example.org.pem|$tmp/cert.pem|" \
	-e "s|/etc/ssl/private/wallet.example.org.key|$tmp/key.pem|" \
	-e "s|/var/log/nginx/ostrand.access.log|$tmp/access.log|" \
	"$src/docs/nginx/ostrand-site.conf" >"$tmp/site.conf"
# What Debian's /etc/nginx/nginx.conf provides around a site, in the temporary folder.
cat >"$tmp/nginx.conf" <<EOF
pid $tmp/nginx.pid;
error_log $tmp/error.log;
events {}
http {
    client_body_temp_path $tmp/body;
    proxy_temp_path $tmp/proxy;
    fastcgi_temp_path $tmp/fastcgi;
    uwsgi_temp_path $tmp/uwsgi;
    scgi_temp_path $tmp/scgi;
    access_log off;
    include $tmp/site.conf;
}
EOF
"$nginx" -t -q -p "$tmp" -c "$tmp/nginx.conf" >"$tmp/out" 2>&1 || {
	cat "$tmp/out"
	fail "nginx -t refuses the guide's configuration"
}
echo "nginx -t: the guide's site and proxy snippet are valid"
