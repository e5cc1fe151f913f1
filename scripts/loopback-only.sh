#!/usr/bin/env bash
# Runs a command (a test suite) with nothing but loopback to reach: as root, in
# a network namespace of its own whose only interface is lo, so no test can
# talk to another machine whatever it tries. Without root, or where network
# namespaces are not permitted, the command runs as it is, and this says so.
#   scripts/loopback-only.sh ctest --test-dir build -j8
set -euo pipefail
if [ "$(id -u)" -eq 0 ] && command -v ip >/dev/null && unshare -n true 2>/dev/null; then
  # No proxy is reachable in there either.
  unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
  exec unshare -n -- bash -c 'ip link set lo up && exec "$@"' loopback-only "$@"
fi
echo "loopback-only: no network namespace here (uid $(id -u)); running with the machine's network" >&2
exec "$@"
