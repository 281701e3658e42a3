#!/bin/sh
# Runs a test program inside a network namespace of its own (loopback plus a veth pair with both
# ends here), so discovery broadcasts never leave the machine. Exit 77 (skipped) without the
# rights to make one.
# Listing the cases needs no namespace (ctest lists them when the test tree builds).
for arg; do
  [ "$arg" = --gtest_list_tests ] && exec "$@"
done
unshare -n true 2>/dev/null || { echo "needs unshare -n (root): skipped"; exit 77; }
exec unshare -n -- sh -c '
  ip link set lo up &&
  ip link add kh1 type veth peer name kd1 &&
  ip addr add 192.0.2.1/24 dev kh1 && ip addr add 192.0.2.2/24 dev kd1 &&
  ip link set kh1 up && ip link set kd1 up &&
  for i in $(seq 100); do ip -o link show dev kh1 | grep -q "state UP" && break; sleep 0.02; done &&
  exec "$@"' sh "$@"
