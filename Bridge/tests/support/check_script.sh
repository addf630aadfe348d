#!/bin/sh
# Checks shell scripts that no test runs: bash parses them, and shellcheck, when it is
# installed, finds nothing. Exit status 77 (skipped) when shellcheck is missing and
# bash found nothing.
#
#   check_script.sh SCRIPT...
status=0
for script in "$@"; do
  bash -n "$script" || status=1
done
[ "$status" -eq 0 ] || exit 1
if ! command -v shellcheck >/dev/null 2>&1; then
  echo "check_script: shellcheck is not installed; only bash -n was run"
  exit 77
fi
exec shellcheck "$@"
