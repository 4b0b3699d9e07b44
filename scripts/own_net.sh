#!/bin/sh
# Test launcher for the suites that use a fixed port (tests/CMakeLists.txt):
# runs the test in a network namespace of its own, with only the loopback
# interface up, so that two of them can hold Qlab's port or port 53 at once.
# The build uses it only where it found such a namespace can be made.
exec unshare --net sh -c 'ip link set lo up && exec "$@"' sh "$@"
