#!/usr/bin/env bash
# Starts the test broker where the relay's "local server" entry points
# (ws://localhost:8080/websocket/qlab/websocket), for trying the program by hand.
# Extra arguments go to broker.js (e.g. --heartbeat 0,0). Ctrl-C stops it.
#
# Publish a trigger from another terminal with
#   node tests/broker/publish.js --url ws://localhost:8080/websocket/qlab/websocket --show ID "GO 1"
# and watch what the relay fires with
#   node tests/broker/qlab_standin.js
set -eu

broker_dir="$(cd "$(dirname "$0")/../tests/broker" && pwd)"

if ! command -v node >/dev/null 2>&1; then
    echo "start_test_broker.sh: node is not installed (apt-get install nodejs npm)" >&2
    exit 1
fi

# The lock file pins the broker; install it the first time, or again after the lock changed.
if [ ! -f "$broker_dir/node_modules/.package-lock.json" ] ||
   [ "$broker_dir/package-lock.json" -nt "$broker_dir/node_modules/.package-lock.json" ]; then
    npm ci --prefix "$broker_dir"
fi

exec node "$broker_dir/broker.js" --host 127.0.0.1 --port 8080 "$@"
