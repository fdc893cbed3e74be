# Sourced by the scripts (not run): the one rule for how many jobs they run
# at once. `-j N` as a script's first arguments (taken off them), else
# $VRX_JOBS, else the processors this process may use: nproc honours an
# affinity mask, so `taskset -c 0,1 scripts/test` builds and tests with 2.
jobs=${VRX_JOBS:-$(nproc 2>/dev/null || echo 2)}
if [ "${1:-}" = -j ] && [ -n "${2:-}" ]; then jobs=$2; shift 2; fi
case "$jobs" in
  '' | *[!0-9]* | 0) echo "$(basename "$0"): the job count must be a positive number, not '$jobs'" >&2; exit 2 ;;
esac
