# shellcheck shell=bash
# Sourced by the test scripts. Runs a command in a network namespace of its own
# with only the loopback interface up, so that Qlab's fixed UDP port and the
# test servers' ports never meet those of anything else running on the machine.
# Where a mount namespace can be made too, the resolver is pointed at
# 127.0.0.1:53, where a test can play a name server that never answers
# (RELAY_TEST_NAME_SERVER says so); with nothing listening there, a lookup
# fails at once, as it does on a private network anyway.
# Where no namespace can be made (not root, no unshare), the command runs as is.
run_in_private_net() {
  if [ "${RELAY_IN_PRIVATE_NET:-}" = 1 ]; then
    "$@"
  elif command -v unshare >/dev/null && command -v ip >/dev/null && unshare --net true 2>/dev/null; then
    if unshare --net --mount true 2>/dev/null; then
      # The inner shell expands its own "$@" and variables, not this one.
      # shellcheck disable=SC2016
      unshare --net --mount sh -c '
        ip link set lo up || exit 1
        if conf=$(mktemp); then
          printf "nameserver 127.0.0.1\n" >"$conf" &&
            mount --bind "$conf" /etc/resolv.conf 2>/dev/null && export RELAY_TEST_NAME_SERVER=127.0.0.1
          rm -f "$conf"  # the mount keeps the file while it lasts
        fi
        RELAY_IN_PRIVATE_NET=1 exec "$@"' sh "$@"
    else
      # shellcheck disable=SC2016
      unshare --net sh -c 'ip link set lo up && RELAY_IN_PRIVATE_NET=1 exec "$@"' sh "$@"
    fi
  else
    echo "note: no private network namespace here; running on the machine's network" >&2
    "$@"
  fi
}
