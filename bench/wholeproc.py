#!/usr/bin/env python3
"""Whole-process benchmark: run a command many times and report its wall time
and the peak resident memory of the process, optionally beside a reference
command run interleaved with it (so that both see the same machine load).

    wholeproc.py [--runs N] [--warmup N] [--ref 'CMD'] [--name NAME]
                 [--max-ratio R] [--max-rss-kib K] [--json] -- CMD ARGS...

Each run is one spawn timed from spawn to reaping; the peak resident set
is the program's own VmHWM, read under ptrace as it exits (a few separate
runs, since tracing costs time). The exit status of every run must be
the expected one (--status, default 0), or the benchmark fails: a fast crash
is not a fast program.

--max-ratio and --max-rss-kib turn the figures into a pass/fail verdict
(exit status 1 when missed); without them the run only reports.
"""

import argparse
import ctypes
import json
import os
import shlex
import statistics
import sys
import time


_libc = ctypes.CDLL(None, use_errno=True)
_libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
_libc.ptrace.restype = ctypes.c_long
PTRACE_TRACEME, PTRACE_CONT, PTRACE_SETOPTIONS = 0, 7, 0x4200
PTRACE_O_TRACEEXIT, PTRACE_EVENT_EXIT = 0x40, 6


def _ptrace(request, pid, data=0):
    if _libc.ptrace(request, pid, None, ctypes.c_void_p(data)) == -1:
        raise OSError(ctypes.get_errno(), f"ptrace({request})")


def _vm_hwm_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def peak_rss_once(argv, env, stdin_path):
    """Run argv once under ptrace and return the peak resident KiB of the
    program itself (VmHWM read when it exits).

    wait4()'s ru_maxrss is no use here: the kernel carries the high-water
    mark of the process's image before exec (the harness's own copy) over
    into it."""
    pid = os.fork()
    if pid == 0:
        try:
            _ptrace(PTRACE_TRACEME, 0)
            _redirect(stdin_path)
            os.execvpe(argv[0], argv, env)
        finally:
            os._exit(127)
    peak = 0
    _, status = os.waitpid(pid, 0)  # stopped at exec
    _ptrace(PTRACE_SETOPTIONS, pid, PTRACE_O_TRACEEXIT)
    _ptrace(PTRACE_CONT, pid, 0)
    while True:
        _, status = os.waitpid(pid, 0)
        if not os.WIFSTOPPED(status):
            return peak, os.waitstatus_to_exitcode(status)
        signal_number = os.WSTOPSIG(status)
        if signal_number == 5 and (status >> 16) == PTRACE_EVENT_EXIT:
            peak = _vm_hwm_kib(pid)
            signal_number = 0
        _ptrace(PTRACE_CONT, pid, signal_number)


def _redirect(stdin_path):
    os.dup2(os.open(stdin_path, os.O_RDONLY), 0)
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    os.dup2(null, 2)


def run_once(argv, env, stdin_path):
    """Run argv once, untraced; return (wall seconds, exit status)."""
    # posix_spawn (vfork-like) keeps the harness's own size out of the timing.
    actions = [
        (os.POSIX_SPAWN_OPEN, 0, stdin_path, os.O_RDONLY, 0),
        (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
        (os.POSIX_SPAWN_DUP2, 1, 2),
    ]
    start = time.perf_counter_ns()
    pid = os.posix_spawnp(argv[0], argv, env, file_actions=actions)
    _, status = os.waitpid(pid, 0)
    wall = (time.perf_counter_ns() - start) / 1e9
    return wall, os.waitstatus_to_exitcode(status)


def percentile(values, fraction):
    ordered = sorted(values)
    index = min(len(ordered) - 1, max(0, round(fraction * (len(ordered) - 1))))
    return ordered[index]


def summarise(walls, rss):
    return {
        "runs": len(walls),
        "median_ms": statistics.median(walls) * 1e3,
        "p90_ms": percentile(walls, 0.9) * 1e3,
        "min_ms": min(walls) * 1e3,
        "max_rss_kib": max(rss),
    }


RSS_RUNS = 3


def _check_status(name, argv, status, expected_status):
    if status != expected_status.get(name, 0):
        raise SystemExit(f"wholeproc: {name}: exit status {status} "
                         f"(expected {expected_status.get(name, 0)}): {shlex.join(argv)}")


def measure(commands, runs, warmup, env, stdin_path, expected_status):
    """Run every command runs times, interleaved; return one summary each."""
    samples = {name: ([], []) for name, _ in commands}
    for round_index in range(warmup + runs):
        for name, argv in commands:
            wall, status = run_once(argv, env, stdin_path)
            _check_status(name, argv, status, expected_status)
            if round_index >= warmup:
                samples[name][0].append(wall)
    # Tracing slows a run down, so the memory runs are separate and fewer.
    for _ in range(RSS_RUNS):
        for name, argv in commands:
            rss, status = peak_rss_once(argv, env, stdin_path)
            _check_status(name, argv, status, expected_status)
            samples[name][1].append(rss)
    return {name: summarise(*samples[name]) for name, _ in commands}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=50)
    parser.add_argument("--warmup", type=int, default=5)
    parser.add_argument("--ref", help="reference command (shell words), e.g. /bin/true")
    parser.add_argument("--name", help="label of the measured command")
    parser.add_argument("--status", type=int, default=0, help="expected exit status")
    parser.add_argument("--stdin", default=os.devnull, help="file given as standard input")
    parser.add_argument("--max-ratio", type=float, help="fail above this median ratio to --ref")
    parser.add_argument("--max-rss-kib", type=int, help="fail above this peak resident KiB")
    parser.add_argument("--json", action="store_true", help="print one JSON object")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()

    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command given")
    name = args.name or shlex.join(command)
    commands = [(name, command)]
    if args.ref:
        commands.append(("reference", shlex.split(args.ref)))
    results = measure(commands, args.runs, args.warmup, dict(os.environ), args.stdin,
                      {name: args.status})

    main_result = results[name]
    verdicts = []
    if args.ref:
        ratio = main_result["median_ms"] / results["reference"]["median_ms"]
        main_result["ratio"] = ratio
        if args.max_ratio is not None:
            verdicts.append(("ratio", ratio <= args.max_ratio, f"{ratio:.2f}x <= {args.max_ratio}x"))
    if args.max_rss_kib is not None:
        met = main_result["max_rss_kib"] <= args.max_rss_kib
        verdicts.append(("rss", met, f"{main_result['max_rss_kib']} KiB <= {args.max_rss_kib} KiB"))

    if args.json:
        print(json.dumps({"name": name, "results": results,
                          "verdicts": {v[0]: v[1] for v in verdicts}}))
    else:
        for label, result in results.items():
            line = (f"{label:<28} median {result['median_ms']:8.2f} ms  "
                    f"p90 {result['p90_ms']:8.2f} ms  min {result['min_ms']:8.2f} ms  "
                    f"peak RSS {result['max_rss_kib']:6d} KiB")
            if "ratio" in result:
                line += f"  ratio {result['ratio']:.2f}x"
            print(line)
        for label, met, text in verdicts:
            print(f"  {'met' if met else 'MISSED'}: {label} {text}")
    return 0 if all(v[1] for v in verdicts) else 1


if __name__ == "__main__":
    sys.exit(main())
