#!/bin/sh
# service_sandbox.sh STATE_DIR USER GROUP COMMAND...: runs COMMAND as the service's unit
# would, where no service manager runs to apply the unit itself. Needs root; run inside
# isolated.sh, whose network namespace holds only the loopback interface (the unit's
# IPAddressAllow=localhost) and whose /dev/shm is the one the DDS peers share.
#   ProtectSystem=strict     every mount read-only but /dev, /proc, /sys and STATE_DIR
#   StateDirectory=          STATE_DIR writable, the working directory
#   PrivateTmp=yes           an empty /tmp and /var/tmp of its own
#   ProtectHome=yes          /home, /root and /run/user empty
#   ProtectProc=invisible    other users' processes not even listed in /proc
#   ProcSubset=pid           /proc without its non-process files
#   ProtectKernelTunables=, ProtectControlGroups=   /sys read-only
#   User=, Group=, SupplementaryGroups=dialout, NoNewPrivileges=yes,
#   CapabilityBoundingSet= (none), UMask=0077
# The system-call filter and the address families are not applied here: a test traces
# the calls and compares them with the unit's lists.
set -e
state=$1 user=$2 group=$3
shift 3
# In a checked build the sanitizers' reports go to standard error: the folder their
# options name is read-only in here, and not the service user's. A report still fails
# the command (its exit status), and the test shows its output.
for var in ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS; do
  value=$(printenv "$var" || true)
  [ -n "$value" ] && export "$var=$(printf '%s' "$value" | sed 's/log_path=[^:]*/log_path=stderr/')"
done
exec unshare --mount --pid --fork sh -e -c '
  state=$1 user=$2 group=$3
  shift 3
  mount --make-rprivate /
  # The state folder may lie under /tmp, which is replaced below.
  mount --bind "$state" /mnt
  for tmp in /tmp /var/tmp; do mount -t tmpfs -o mode=1777 tmpfs "$tmp"; done
  mkdir -p "$state"
  mount --move /mnt "$state"
  for home in /home /root /run/user; do
    if [ -d "$home" ]; then mount -t tmpfs -o ro,mode=0755 tmpfs "$home"; fi
  done
  mount -t proc -o hidepid=invisible,subset=pid proc /proc
  # Mount points, deepest last, as /proc/self/mountinfo lists them (field 5).
  for point in $(cut -d" " -f5 /proc/self/mountinfo); do
    case "$point" in
      /dev|/dev/*|/proc|/proc/*|/tmp|/var/tmp|"$state") continue ;;
    esac
    mount -o remount,bind,ro "$point"
  done
  cd "$state"
  umask 0077
  exec setpriv --reuid="$user" --regid="$group" --groups=dialout --no-new-privs \
    --inh-caps=-all --bounding-set=-all -- "$@"
' sandbox "$state" "$user" "$group" "$@"
