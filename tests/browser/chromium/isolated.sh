#!/bin/sh
# Runs a browser test in a network namespace of its own with only loopback in it, when the system
# allows one, so that nothing the test starts (the agent, the page servers, Chromium) can reach
# another host. Elsewhere the test runs as it is; Chromium's flags keep it off the network.
if command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 &&
   unshare --user --map-current-user --net true 2>/dev/null; then
  exec unshare --user --map-current-user --net sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
echo "browser test: no network namespace here; running without one" >&2
exec "$@"
