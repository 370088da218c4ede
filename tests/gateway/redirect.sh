#!/usr/bin/env bash
# Runs inside a network namespace of its own (unshare -n), as root: the
# supervised accounts' way to the gateway. nftables redirects uid 4242's
# HTTPS and HTTP to the gateway's redirect listener; curl runs as uid 4242
# and as uid 4243 against the stand-in web server on 192.0.2.10:443 and :80
# (an address of loopback's device, but not loopback: the gateway takes a
# supervised account's connection to loopback nowhere).
#   redirect.sh FOLDER GATEWAY UPSTREAM_SCRIPT
# FOLDER holds runtime/ (a published image) and web/ (certificates, pages);
# what the clients got lands in FOLDER/out/: page-UID (HTTPS), plain-UID
# (HTTP), blocked-4242 (the status of a refused host over HTTP),
# blocked-tls-4242 (the page of a refused host over HTTPS), and
# junk-80 and junk-443 (what uid 4242 got back for bytes that are neither
# TLS nor HTTP).
set -euo pipefail
folder=$1 gateway=$2 upstream=$3
ip link set lo up
ip addr add 192.0.2.10/32 dev lo
python3 "$upstream" "$folder/web" 443 80 192.0.2.10 >"$folder/web.ports" 2>"$folder/web.log" &
web=$!
SSL_CERT_FILE="$folder/web/upstream-ca.pem" "$gateway" --runtime "$folder/runtime" \
  --ca-dir "$folder/ca" --redirect-listen 127.0.0.1:8443 --redirect-allow-uid 4242 \
  >"$folder/gateway.ready" 2>"$folder/gateway.log" &
gw=$!
trap 'kill $web $gw 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  [[ -s $folder/web.ports && -s $folder/gateway.ready ]] && break
  sleep 0.1
done
nft -f - <<RULES
table ip lumarkin_gateway_test {
  chain out {
    type nat hook output priority -100;
    meta skuid 4242 tcp dport { 80, 443 } redirect to :8443
  }
}
RULES
mkdir -p "$folder/out"
chmod 0777 "$folder/out"
cp "$folder/ca/gateway-ca.pem" "$folder/web/upstream-ca.pem" "$folder/out/"
chmod 0644 "$folder/out/"*.pem
for uid in 4242 4243; do
  trust=$folder/out/gateway-ca.pem
  [[ $uid == 4243 ]] && trust=$folder/out/upstream-ca.pem
  setpriv --reuid "$uid" --regid "$uid" --clear-groups \
    curl -sS --max-time 10 --cacert "$trust" --resolve good.lumarkin.test:443:192.0.2.10 \
    -o "$folder/out/page-$uid" https://good.lumarkin.test/page || echo "curl as $uid failed" >&2
  setpriv --reuid "$uid" --regid "$uid" --clear-groups \
    curl -sS --max-time 10 --resolve good.lumarkin.test:80:192.0.2.10 \
    -o "$folder/out/plain-$uid" http://good.lumarkin.test/page || echo "curl http as $uid failed" >&2
done
setpriv --reuid 4242 --regid 4242 --clear-groups \
  curl -sS --max-time 10 --resolve blocked.lumarkin.test:80:192.0.2.10 -o /dev/null \
  -w '%{http_code}' http://blocked.lumarkin.test/page >"$folder/out/blocked-4242" || true
setpriv --reuid 4242 --regid 4242 --clear-groups \
  curl -sS --max-time 10 --cacert "$folder/out/gateway-ca.pem" \
  --resolve blocked.lumarkin.test:443:192.0.2.10 -o "$folder/out/blocked-tls-4242" \
  https://blocked.lumarkin.test/page || echo "curl https to the refused host failed" >&2
for port in 80 443; do
  setpriv --reuid 4242 --regid 4242 --clear-groups /usr/bin/python3 -c '
import socket, sys
conn = socket.create_connection(("192.0.2.10", int(sys.argv[1])), timeout=5)
conn.sendall(b"hello, this is no protocol\r\n\r\n")
got = b""
try:
    while True:
        more = conn.recv(4096)
        if not more:
            break
        got += more
except socket.timeout:
    got += b"<no close>"
sys.stdout.buffer.write(got)
' "$port" >"$folder/out/junk-$port" || echo "the junk client on $port failed" >&2
done
