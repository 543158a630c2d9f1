#!/bin/bash
# Runs every benchmark against a built tree and prints the figures; a smoke
# run for CI with --quick (few repetitions, figures not meaningful).
#
#   bench/run.sh [--quick] [<build dir>]     (default build/release)
#
# The whole-process benchmarks (wholeproc.py) compare the programs with
# /bin/true run interleaved with them, so machine load cancels out of the
# ratio; targets missed are reported as MISSED and make the status non-zero.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
runs=50
update_runs=20
update_args=()
gbench_args=(--benchmark_repetitions=5 --benchmark_report_aggregates_only=true)
if [[ "${1:-}" == "--quick" ]]; then
  runs=5
  update_runs=3
  # The refresh matrix in two rounds, without tuf-js (npm and minutes).
  update_args=(--matrix-runs 2 --no-tufjs)
  gbench_args=(--benchmark_min_time=0.01)
  export ZARVO_BENCH_IDLE_SECONDS=1 ZARVO_BENCH_RESTART_ROUNDS=1
  shift
fi
build=$(cd "${1:-$here/../build/release}" && pwd) || exit 2
wholeproc=(python3 "$here/wholeproc.py" --runs "$runs" --warmup 3)
failed=0

section() { printf '\n== %s\n' "$*"; }
check() { "$@" || failed=1; }

section "zarvo-cli startup (target: median within 3x of /bin/true, peak RSS under 8 MiB)"
check "${wholeproc[@]}" --ref /bin/true --max-ratio 3 --max-rss-kib 8192 \
  --name "zarvo-cli --version" -- "$build/cli/zarvo-cli" --version
# Without a warden pid file (as on a build machine), status reports "not
# running" with status 2.
check "${wholeproc[@]}" --ref /bin/true --max-ratio 3 --max-rss-kib 8192 --status 2 \
  --name "zarvo-cli status" -- "$build/cli/zarvo-cli" status

section "warden supervising a launcher (targets: under 3 MiB, no CPU, restart within 2 ms)"
# It needs the sandbox's /var/zarvo and /var/run (root, or a user namespace).
if [[ -x "$build/bench/clock_launcher" ]]; then
  check bash "$here/../tests/sandbox/run.sh" "$build" "$here/warden_bench.sh"
else
  echo "skipped: build the clock_launcher target"
fi

section "osquery-zarvo.ext (targets: zarvo_version_info round trip under 200 us; zarvo_ssh_users over 1,000 keys 20x faster than ssh-keygen -lf on each; their fingerprints 50x faster than one ssh-keygen -lf over them; under 10 MiB resident)"
if [[ -x "$build/bench/extension_bench" ]]; then
  check "$build/bench/extension_bench" "${gbench_args[@]}"
fi

section "Update (targets: 100 MiB download within 2x of openssl dgst -sha512; refresh of 10,000 targets under 50 ms; cold unsorted 10,000 within 1.2x of sorted; warm 100,000 within 2x of 1,000)"
check python3 "$here/update_bench.py" --runs "$update_runs" "${update_args[@]}" "$build"
if [[ -x "$build/bench/tuf_bench" ]]; then
  echo "-- tuf_bench (the refresh's steps, in process)"
  repo=$(mktemp -d)
  python3 "$here/update_bench.py" --write-refresh-repo "$repo" &&
    check "$build/bench/tuf_bench" "${gbench_args[@]}" "$repo/refresh"
  rm -rf "$repo"
fi

section "Google Benchmark programs"
for program in "$build"/bench/*_bench; do
  # These take set-up of their own (above).
  case "$(basename "$program")" in extension_bench | tuf_bench) continue ;; esac
  [[ -x "$program" ]] || continue
  echo "-- $(basename "$program")"
  check "$program" "${gbench_args[@]}"
done

exit "$failed"
