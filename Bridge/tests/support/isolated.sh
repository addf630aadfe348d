#!/bin/sh
# Runs a test program with a loopback network and a /dev/shm of its own, so that tests
# run side by side never meet: not on the devices' loopback addresses and ports, and
# not in DDS shared-memory discovery, where a process that another test killed or
# stopped can leave ports that stall the discovery of everyone else. Needs root (or
# the right to make namespaces); without it the program runs as it is.
if unshare --mount --net true 2>/dev/null; then
  exec unshare --mount --net sh -c 'mount -t tmpfs -o size=2g tmpfs /dev/shm && ip link set lo up && exec "$@"' isolated "$@"
fi
exec "$@"
