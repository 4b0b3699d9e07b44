# Sourced by the test scripts. Runs a command in a network namespace of its own
# with only the loopback interface up, so that Qlab's fixed UDP port and the
# test servers' ports never meet those of anything else running on the machine.
# Where no namespace can be made (not root, no unshare), the command runs as is.
run_in_private_net() {
  if [ "${RELAY_IN_PRIVATE_NET:-}" = 1 ]; then
    "$@"
  elif command -v unshare >/dev/null && command -v ip >/dev/null && unshare --net true 2>/dev/null; then
    unshare --net sh -c 'ip link set lo up && RELAY_IN_PRIVATE_NET=1 exec "$@"' sh "$@"
  else
    echo "note: no private network namespace here; running on the machine's network" >&2
    "$@"
  fi
}
