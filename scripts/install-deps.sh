#!/usr/bin/env bash
# Installs what building and testing the bridge needs on Debian 12 or 13.
# Fast DDS 3.1 and Fast CDR 2 are only packaged from Debian 13 on; on Debian 12
# they come from a Debian 13 apt source pinned at priority 100, so that apt takes
# from it only what those packages need. Quick when everything is present.
#
#   scripts/install-deps.sh [--fuzz] [--docs]
#     --fuzz adds clang and libFuzzer (scripts/fuzz.sh)
#     --docs adds gnuplot, which draws the graph in docs/metrics.md (scripts/metrics-graph.sh)
set -euo pipefail

# libssl-dev: the bridge checks its DDS Security files with OpenSSL (make-keys.sh uses openssl).
base_packages=(cmake g++ make pkg-config libjsoncpp-dev libgtest-dev libasio-dev libtinyxml2-dev libssl-dev openssl)
# The service manager's notify protocol (readiness, watchdog).
base_packages+=(libsystemd-dev)
# The Debian package and its tests: cpack's dependency list (dpkg-shlibdeps, file),
# the programs' linked libraries (objdump) and the unit's check (systemd-analyze).
base_packages+=(dpkg-dev file binutils systemd)
# The packages' checks: Debian's package checker, and man to render the manual pages.
base_packages+=(lintian man-db groff-base)
# The other vendor's peer of the interoperability test (idlc builds its types).
base_packages+=(cyclonedds-dev cyclonedds-tools)
# Each test runs in a loopback network of its own (unshare, ip); the service's sandbox
# test runs the bridge as another user (setpriv) and traces its system calls (strace).
base_packages+=(util-linux iproute2 strace)
# The figures for Prometheus (prometheus-cpp).
base_packages+=(prometheus-cpp-dev)
# The server that scrapes them in their test, without the exporters it recommends.
lean_packages=(prometheus)
# The check of the include graph (scripts/check-includes.py), run by the tests.
base_packages+=(python3)
for option in "$@"; do
  case $option in
    --fuzz) base_packages+=(clang libclang-rt-dev) ;;
    --docs) lean_packages+=(gnuplot-nox) ;;
    *) echo "install-deps: unknown option '$option' (--fuzz, --docs)" >&2; exit 2 ;;
  esac
done
# fastdds-tools: the fastdds command (discovery server, shm clean), of the same release.
dds_packages=(libfastdds-dev libfastcdr-dev fastdds-tools)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

installed() {
  local status
  status=$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true)
  [ "$status" = "install ok installed" ]
}

# version_in PACKAGE LOW HIGH: the installed version is at least LOW and below HIGH.
version_in() {
  local v
  v=$(dpkg-query -W -f='${Version}' "$1" 2>/dev/null || true)
  [ -n "$v" ] && dpkg --compare-versions "$v" ge "$2" && dpkg --compare-versions "$v" lt "$3"
}

fastdds_ok() {
  version_in libfastdds-dev 3.1 3.2 && version_in fastdds-tools 3.1 3.2 && version_in libfastcdr-dev 2 3
}

missing=()
for p in "${base_packages[@]}" "${lean_packages[@]}"; do installed "$p" || missing+=("$p"); done
if [ ${#missing[@]} -eq 0 ] && fastdds_ok; then
  echo "install-deps: everything is installed"
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
dds_target=()
if [ "$codename" = "bookworm" ]; then
  list=/etc/apt/sources.list.d/debian13.list
  pref=/etc/apt/preferences.d/debian13-low
  if [ ! -f "$list" ]; then
    # The mirror this machine already uses, read from its own apt sources.
    # Both the deb822 (*.sources) and the one-line (sources.list) formats.
    mirror=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null | sed -n 's/^URIs: *\([^ ]*\/debian\)\/*$/\1/p' | head -1 || true)
    if [ -z "$mirror" ]; then
      mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
        sed -n 's/^deb \+\(\[[^]]*\] \+\)\?\(http[^ ]*\/debian\)\/* \+bookworm .*/\2/p' | head -1 || true)
    fi
    if [ -z "$mirror" ]; then
      echo "install-deps: cannot find this machine's Debian mirror in its apt sources" >&2
      exit 1
    fi
    echo "deb $mirror trixie main" | "${sudo_cmd[@]}" tee "$list" >/dev/null
  fi
  if [ ! -f "$pref" ]; then
    printf 'Package: *\nPin: release n=trixie\nPin-Priority: 100\n' | "${sudo_cmd[@]}" tee "$pref" >/dev/null
  fi
  # Debian 13's libc6 breaks Debian 12's base-files, locales and a few others, so
  # their upgrades come along; the pin keeps everything else on Debian 12.
  dds_target=(-t trixie)
fi

"${sudo_cmd[@]}" apt-get update -q
if ! fastdds_ok; then
  "${sudo_cmd[@]}" apt-get install -y -q "${dds_target[@]}" "${dds_packages[@]}"
fi
missing=()
for p in "${base_packages[@]}"; do installed "$p" || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  "${sudo_cmd[@]}" apt-get install -y -q "${missing[@]}"
fi
missing=()
for p in "${lean_packages[@]}"; do installed "$p" || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
fastdds_ok || { echo "install-deps: Fast DDS 3.1 (library and tools) / Fast CDR 2 still missing" >&2; exit 1; }
echo "install-deps: done"
