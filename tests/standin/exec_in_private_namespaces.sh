#!/usr/bin/env bash
# kelvora-standin --exec: inside, the service's name is 127.0.0.1, only the
# stand-in's CA is trusted, the program runs as its caller and gets the
# credentials; outside, nothing changed; the program's exit status is passed
# on. Skipped (77), with the reason, where no namespace can be made.
#   exec_in_private_namespaces.sh KELVORA_STANDIN
set -euo pipefail
standin=$1
fail() { echo "FAIL: $*"; exit 1; }

# A temporary folder of this test's own: other tests running beside it make
# and remove the stand-in's folders in the shared one.
TMPDIR=$(mktemp -d)
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT

hosts_before=$(sha256sum /etc/hosts 2>/dev/null || echo none)
certs_before=$(ls -la /etc/ssl/certs 2>/dev/null | sha256sum)

status=0
out=$("$standin" --exec -- bash -c '
  set -e
  getent hosts tti-api.kelvora.com
  ls /etc/ssl/certs
  cat "$KELVORA_STANDIN_CONFIG"
  cmp "$KELVORA_STANDIN_CA" /etc/ssl/certs/ca-certificates.crt && echo "ca ok"
  id -u
  exec 3<>/dev/tcp/127.0.0.1/443 && echo "listening on 443"
  exit 7' 2>&1) || status=$?
echo "$out"
if [ $status -eq 125 ]; then
  echo "SKIPPED: no private namespaces here"
  exit 77
fi
[ $status -eq 7 ] || fail "exit status $status, not the program's 7"
grep -q '^127.0.0.1 *tti-api.kelvora.com$' <<<"$out" || fail "tti-api.kelvora.com is not 127.0.0.1 inside"
[ "$(grep -cE '^([0-9a-f]{8}\.0|ca-certificates\.crt)$' <<<"$out")" = 2 ] || fail "/etc/ssl/certs inside is not the CA alone"
grep -qE '"secretKey" *: *"standin-secret"' <<<"$out" || fail "no credentials file"
grep -q '^ca ok$' <<<"$out" || fail "KELVORA_STANDIN_CA is not the trusted CA"
grep -qx "$(id -u)" <<<"$out" || fail "the program does not run as its caller"
grep -q '^listening on 443$' <<<"$out" || fail "nothing listens on 443 inside"

[ "$(sha256sum /etc/hosts 2>/dev/null || echo none)" = "$hosts_before" ] || fail "/etc/hosts changed"
[ "$(ls -la /etc/ssl/certs 2>/dev/null | sha256sum)" = "$certs_before" ] || fail "/etc/ssl/certs changed"
[ "$(find "$TMPDIR" -mindepth 1 -maxdepth 1 | wc -l)" = 0 ] ||
  fail "a temporary directory was left behind"

"$standin" --exec 2>/dev/null && fail "--exec without a program was accepted"
echo "kelvora-standin --exec: passed"
