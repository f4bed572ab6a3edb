#!/usr/bin/env bash
# Regenerates every capture fixture in tests/fixtures from scratch:
# installs what it needs, then records each scenario with a real driver
# against the mock server (tools/capture/capture.py does the recording).
#
# The recording runs in a private network namespace: its loopback carries
# nothing but our own traffic, and gets an Ethernet-sized MTU so that large
# messages span many TCP segments as they would on a real network.
#
# Usage: make_fixtures.sh [--only NAME ...]   (needs root for tcpdump)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"

if [ -z "${QV_CAPTURE_IN_NETNS:-}" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "make_fixtures: needs root (tcpdump on the loopback device)" >&2
    exit 1
  fi
  bash scripts/install-deps.sh
  if ! command -v npm >/dev/null; then
    # Debian's Node.js 18 is enough for the driver (it needs 16.20 or later).
    # Only when npm is missing: a Node.js from another source ships its own npm.
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nodejs npm
  fi
  # The Node.js driver, exactly as pinned by the lock file.
  (cd tools/capture/node && npm ci --no-audit --no-fund --loglevel=error)

  if ! unshare -n true 2>/dev/null; then
    # The host loopback would hand tcpdump 64 KB segments and mix in other traffic.
    echo "make_fixtures: cannot create a network namespace (unshare -n); the fixtures need one" >&2
    exit 1
  fi
  exec unshare -n env QV_CAPTURE_IN_NETNS=1 bash "$0" "$@"
else
  ip link set lo up mtu 1500
  # Without this the kernel hands tcpdump 64 KB segments on loopback.
  ip link set lo gso_max_size 1500 2>/dev/null || true
fi

child=""
cleanup() {
  if [ -n "$child" ] && kill -0 "$child" 2>/dev/null; then
    kill -TERM "$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
  fi
}
trap cleanup EXIT
trap 'cleanup; exit 130' INT TERM

/usr/bin/python3 tools/capture/capture.py --out tests/fixtures "$@" &
child=$!
wait "$child"
status=$?
child=""
exit "$status"
