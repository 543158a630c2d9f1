#!/usr/bin/env python3
"""Whole-process benchmarks of the TUF client (tests/tuf/tuf-client) against
a loopback update repository served over HTTPS by the native repository
server (tests/standins/service/repo-server; `--python-server` uses the
Python service stand-in instead, which cannot send 100 MiB over TLS fast
enough for the download's figure to be the client's):

- refresh: `tuf-client refresh` from a metadata directory that holds only the
  trusted root, over a repository of 10,000 targets (sha256 digests; its
  metadata written without indentation, so that targets.json is 1.36 MB, near
  the 1.25 MB of the target; indented it would be 1.7 MB). Target: median
  wall time under 50 ms.
- download: `tuf-client download` of one 100 MiB target (sha256 and sha512
  listed) from a fresh metadata directory, beside `openssl dgst -sha512` over
  the same file (the floor when both digests must be checked), run
  interleaved. Target: median within 2x of openssl's. The client checks
  every digest listed (--download-digests).
- the refresh at 1,000, 10,000 and 100,000 targets, cold (a metadata
  directory holding only the trusted root) and warm (after a refresh, with
  nothing changed since), of repositories whose JSON members are sorted and
  of the same repositories with every object's members in reverse order (as
  tools that do not sort keys write them), beside tuf-js 5 (npm, installed
  into bench/tufjs/node_modules on first use) as a whole process. Targets: a
  cold 10,000-target refresh of the unsorted repository within 1.2x of the
  sorted one; a warm refresh at 100,000 targets within 2x of one at 1,000.
  tuf-js runs interleaved with itself at 1,000 targets (its own rounds:
  right after a node process, the next one runs slower); at 10,000 and
  100,000, where one refresh takes seconds to minutes, once cold each,
  bounded by --tufjs-large-seconds.
  `--no-matrix` leaves the matrix out, `--no-tufjs` leaves tuf-js out;
  `--baseline OTHER_BUILD_DIR` adds another build's tuf-client to the
  refresh and the matrix, interleaved (for before and after in one run).

    update_bench.py [--runs N] [--matrix-runs N] [--json]
                    [--download-digests sha256[,sha512]] [--python-server]
                    [--no-matrix] [--no-tufjs] [--baseline OTHER_BUILD_DIR] BUILD_DIR
    update_bench.py --write-refresh-repo DIR   (the 10,000-target repository
                                                in DIR/refresh, for tuf_bench)

Each run starts from a fresh copy of the initialised metadata directory (and
no downloaded file); the copy is not timed. Wall time runs from spawn to
reaping; CPU time is the child's user + system time. The status is 1 when a
target is missed.
"""

import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
BUILD_REPO = os.path.join(SOURCE, "tests", "tuf", "build_repo.py")
SERVICE = os.path.join(SOURCE, "tests", "standins", "service", "service.py")

REFRESH_TARGETS = 10_000
DOWNLOAD_BYTES = 100 << 20
REFRESH_MAX_MS = 50.0
DOWNLOAD_MAX_RATIO = 2.0
MATRIX_TARGETS = (1_000, 10_000, 100_000)
UNSORTED_MAX_RATIO = 1.2
WARM_MAX_RATIO = 2.0
TUFJS_INTERLEAVED_MAX_TARGETS = 1_000
TUFJS = os.path.join(HERE, "tufjs")
ROLES = {"root": ["r1"], "timestamp": ["t1"], "snapshot": ["s1"], "targets": ["g1"]}


def run(argv, **kwargs):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **kwargs)


def certificates(work):
    """A throw-away authority and a server certificate for 127.0.0.1."""
    ca, ca_key = os.path.join(work, "ca.pem"), os.path.join(work, "ca.key")
    cert, key = os.path.join(work, "server.pem"), os.path.join(work, "server.key")
    csr, ext = os.path.join(work, "server.csr"), os.path.join(work, "server.ext")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    run(["openssl", "req", "-x509", *ec, "-keyout", ca_key, "-out", ca, "-days", "2",
         "-subj", "/CN=bench-authority"])
    run(["openssl", "req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=bench-server"])
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
         "-out", cert, "-days", "2", "-extfile", ext])
    return ca, cert, key


def build_repository(work, repos, name, targets, compact=False, unsorted=False):
    """Repository `name` under `repos`, its description and keys in `work`;
    `compact`: metadata written without indentation or spaces; `unsorted`:
    every object's members in reverse order."""
    spec = {"roots": [{"version": 1, "keys": ROLES}], "targets": targets, "compact": compact}
    if unsorted:
        spec["faults"] = [{"kind": "unsorted"}]
    spec_path = os.path.join(work, f"{name}.spec.json")
    with open(spec_path, "w") as f:
        json.dump(spec, f)
    out = os.path.join(repos, name)
    run([sys.executable, BUILD_REPO, "--spec", spec_path, "--out", out,
         "--keys", os.path.join(work, "keys")])
    return out


def refresh_targets(count=REFRESH_TARGETS):
    files = {}
    for i in range(count):
        kind = "amd64.deb" if i % 2 == 0 else "x86_64.rpm"
        files[f"versions/{2 + i // 1000}.{i // 10 % 100}.{i % 10}/zarvo-{kind}"] = {
            "content": f"package {i}\n"}
    return {"files": files, "hashes": ["sha256"]}


class Service:
    """A server of `repo_dir` under /repository/: the native repository
    server, or the Python service stand-in (`server` None)."""

    def __init__(self, repo_dir, cert, key, server=None):
        if server:
            argv = [server, "--listen", "127.0.0.1:0", "--cert", cert, "--key", key,
                    "--repo-dir", repo_dir]
        else:
            argv = [sys.executable, SERVICE, "--listen", "127.0.0.1:0", "--control", "127.0.0.1:0",
                    "--cert", cert, "--key", key, "--repo-dir", repo_dir, "--default-host",
                    "updates"]
        self.process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        text=True)
        # One line once both listeners are bound; end of file if it failed.
        line = self.process.stdout.readline()
        if not line:
            raise SystemExit(f"update_bench: {argv[0]} did not start")
        self.address = json.loads(line)["listen"]

    def close(self):
        self.process.terminate()
        self.process.wait()


def spawn_timed(argv, env):
    """One run: (wall seconds, CPU seconds), after checking its exit status."""
    start = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=[
        (os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
        (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)])
    _, status, usage = os.wait4(pid, 0)
    wall = (time.perf_counter_ns() - start) / 1e9
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"update_bench: failed: {' '.join(argv)}")
    return wall, usage.ru_utime + usage.ru_stime


def measure(commands, runs):
    """commands: name -> (prepare callable, argv, env); interleaved runs, in
    a new order each round (the same from one benchmark run to the next), so
    that no command always follows the same one."""
    samples = {name: ([], []) for name in commands}
    order = random.Random(1)
    names = list(commands)
    for _ in range(runs):
        order.shuffle(names)
        for name in names:
            prepare, argv, env = commands[name]
            prepare()
            wall, cpu = spawn_timed(argv, env)
            samples[name][0].append(wall * 1e3)
            samples[name][1].append(cpu * 1e3)
    return {name: {"runs": runs, "median_ms": statistics.median(walls),
                   "min_ms": min(walls), "median_cpu_ms": statistics.median(cpus)}
            for name, (walls, cpus) in samples.items()}


def tufjs_command():
    """node and the refresh script, tuf-js installed first if it is not; None without node."""
    node = shutil.which("node")
    if not node:
        return None
    if not os.path.isdir(os.path.join(TUFJS, "node_modules", "tuf-js")):
        run(["npm", "install", "--no-audit", "--no-fund", "--prefix", TUFJS])
    return [node, os.path.join(TUFJS, "refresh.js")]


def refresh_matrix(clients, work, repos, base, env, ca, runs, with_tufjs, large_seconds):
    """The refresh at each size, cold and warm, sorted and unsorted; tuf-js beside."""
    tufjs = tufjs_command() if with_tufjs else None
    node_env = dict(env, NODE_EXTRA_CA_CERTS=ca)
    commands = {}
    js_commands = {}
    sizes = {}
    single = {}  # tuf-js on the largest repositories: name -> (source, argv)
    for count in MATRIX_TARGETS:
        for layout in ("sorted", "unsorted"):
            name = f"m{count}-{layout}"
            repo = build_repository(work, repos, name, refresh_targets(count), compact=True,
                                    unsorted=layout == "unsorted")
            sizes[name] = os.path.getsize(os.path.join(repo, "targets.json"))
            url = f"{base}/{name}"
            metadata = os.path.join(work, "metadata")
            label = f"{count} {layout}"
            for who, client in clients.items():
                cold = os.path.join(work, f"{name}.{who}.cold")
                run([client, "--metadata-dir", cold, "init", os.path.join(repo, "root.json")])
                warm = os.path.join(work, f"{name}.{who}.warm")
                shutil.copytree(cold, warm)
                run([client, "--metadata-dir", warm, "--metadata-url", url, "refresh"], env=env)
                for state, source in (("cold", cold), ("warm", warm)):
                    commands[f"{who} {state} {label}"] = (
                        fresh_copy(source, metadata),
                        [client, "--metadata-dir", metadata, "--metadata-url", url, "refresh"], env)
            if tufjs:
                js_cold = os.path.join(work, f"{name}.js-cold")
                os.makedirs(js_cold)
                shutil.copy(os.path.join(repo, "1.root.json"), os.path.join(js_cold, "root.json"))
                if count > TUFJS_INTERLEAVED_MAX_TARGETS:
                    if layout == "sorted" or count <= 10_000:
                        single[f"tuf-js cold {label}"] = (js_cold, [*tufjs, metadata, url])
                    continue
                js_warm = os.path.join(work, f"{name}.js-warm")
                shutil.copytree(js_cold, js_warm)
                run([*tufjs, js_warm, url], env=node_env)
                for state, source in (("cold", js_cold), ("warm", js_warm)):
                    js_commands[f"tuf-js {state} {label}"] = (
                        fresh_copy(source, metadata), [*tufjs, metadata, url], node_env)
    results = measure(commands, runs)
    results.update(measure(js_commands, max(1, runs // 3)))
    for name, (source, argv) in single.items():
        fresh_copy(source, os.path.join(work, "metadata"))()
        start = time.perf_counter()
        try:
            subprocess.run(argv, env=node_env, check=True, timeout=large_seconds,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wall = (time.perf_counter() - start) * 1e3
            results[name] = {"runs": 1, "median_ms": wall, "min_ms": wall, "median_cpu_ms": 0.0}
        except subprocess.TimeoutExpired:
            results[name] = {"runs": 1, "timed_out_s": large_seconds}
    return results, sizes


def fresh_copy(source, destination):
    def prepare():
        shutil.rmtree(destination, ignore_errors=True)
        shutil.copytree(source, destination)
    return prepare


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--json", action="store_true", help="print one JSON object")
    parser.add_argument("--download-digests", default="sha256,sha512",
                        help="digests the repository lists for the download target")
    parser.add_argument("--python-server", action="store_true",
                        help="serve the repositories from the Python service stand-in")
    parser.add_argument("--write-refresh-repo", metavar="DIR")
    parser.add_argument("--matrix-runs", type=int, default=15)
    parser.add_argument("--baseline", metavar="BUILD_DIR",
                        help="another build's tuf-client, interleaved with this one's")
    parser.add_argument("--no-matrix", action="store_true", help="leave out the refresh matrix")
    parser.add_argument("--no-tufjs", action="store_true", help="leave tuf-js out of the matrix")
    parser.add_argument("--tufjs-large-seconds", type=int, default=300,
                        help="bound of tuf-js's one run at 100,000 targets")
    parser.add_argument("build_dir", nargs="?")
    args = parser.parse_args()
    if args.write_refresh_repo:
        build_repository(args.write_refresh_repo, args.write_refresh_repo, "refresh",
                         refresh_targets(), compact=True)
        return 0
    if not args.build_dir:
        parser.error("no build directory given")
    build = os.path.abspath(args.build_dir)
    client = os.path.join(build, "tests", "tuf", "tuf-client")
    clients = {"tuf-client": client}
    if args.baseline:
        clients["baseline"] = os.path.join(os.path.abspath(args.baseline), "tests", "tuf",
                                           "tuf-client")
    server = None if args.python_server else os.path.join(
        build, "tests", "standins", "service", "repo-server")
    if server and not os.access(server, os.X_OK):
        parser.error(f"{server} is missing: build the repo_server target, or use --python-server")
    openssl = shutil.which("openssl")

    work = tempfile.mkdtemp(prefix="update-bench-")
    service = None
    try:
        ca, cert, key = certificates(work)
        repos = os.path.join(work, "repos")
        refresh_repo = build_repository(work, repos, "refresh", refresh_targets(), compact=True)
        download_repo = build_repository(
            work, repos, "download", {"files": {"zarvo.bin": {"size": DOWNLOAD_BYTES}},
                                      "hashes": args.download_digests.split(",")})
        service = Service(repos, cert, key, server)
        base = f"https://{service.address}/repository"
        env = dict(os.environ, SSL_CERT_FILE=ca)

        initialised = {}
        for name, repo in (("refresh", refresh_repo), ("download", download_repo)):
            initialised[name] = os.path.join(work, f"{name}.trusted")
            run([client, "--metadata-dir", initialised[name], "init",
                 os.path.join(repo, "root.json")])
        baseline = {}
        if args.baseline:
            baseline["baseline refresh"] = (
                fresh_copy(initialised["refresh"], os.path.join(work, "metadata")),
                [clients["baseline"], "--metadata-dir", os.path.join(work, "metadata"),
                 "--metadata-url", f"{base}/refresh", "refresh"], env)
        metadata = os.path.join(work, "metadata")
        target_dir = os.path.join(work, "downloads")
        os.makedirs(target_dir)

        def fresh_download():
            fresh_copy(initialised["download"], metadata)()
            for entry in os.listdir(target_dir):
                os.unlink(os.path.join(target_dir, entry))

        results = measure({
            "tuf-client refresh": (
                fresh_copy(initialised["refresh"], metadata),
                [client, "--metadata-dir", metadata, "--metadata-url", f"{base}/refresh",
                 "refresh"], env),
            "/bin/true": (lambda: None, ["/bin/true"], env),
            **baseline,
        }, args.runs)
        results.update(measure({
            "tuf-client download": (
                fresh_download,
                [client, "--metadata-dir", metadata, "--metadata-url", f"{base}/download",
                 "--target-name", "zarvo.bin", "--target-base-url", f"{base}/download/targets",
                 "--target-dir", target_dir, "download"], env),
            "openssl dgst -sha512": (
                lambda: None,
                [openssl, "dgst", "-sha512", os.path.join(download_repo, "targets", "zarvo.bin")],
                env),
        }, args.runs))
        targets_size = os.path.getsize(os.path.join(refresh_repo, "targets.json"))
        matrix, sizes = ({}, {}) if args.no_matrix else refresh_matrix(
            clients, work, repos, base, env, ca, args.matrix_runs, not args.no_tufjs,
            args.tufjs_large_seconds)
    finally:
        if service:
            service.close()
        shutil.rmtree(work, ignore_errors=True)

    refresh_ms = results["tuf-client refresh"]["median_ms"]
    ratio = results["tuf-client download"]["median_ms"] / results["openssl dgst -sha512"]["median_ms"]
    results["tuf-client download"]["ratio"] = ratio
    verdicts = {
        "refresh": (refresh_ms < REFRESH_MAX_MS,
                    f"{refresh_ms:.1f} ms < {REFRESH_MAX_MS:.0f} ms "
                    f"({REFRESH_TARGETS} targets, targets.json {targets_size} bytes)"),
        "download": (ratio <= DOWNLOAD_MAX_RATIO,
                     f"{ratio:.2f}x <= {DOWNLOAD_MAX_RATIO}x openssl dgst -sha512 "
                     f"({DOWNLOAD_BYTES >> 20} MiB, {args.download_digests} listed)"),
    }
    if matrix:
        def median(name):
            return matrix[name]["median_ms"]
        unsorted = median("tuf-client cold 10000 unsorted") / median("tuf-client cold 10000 sorted")
        warm = median("tuf-client warm 100000 sorted") / median("tuf-client warm 1000 sorted")
        verdicts["unsorted"] = (unsorted <= UNSORTED_MAX_RATIO,
                                f"{unsorted:.2f}x <= {UNSORTED_MAX_RATIO}x: cold 10,000 targets, "
                                f"unsorted against sorted")
        verdicts["warm"] = (warm <= WARM_MAX_RATIO,
                            f"{warm:.2f}x <= {WARM_MAX_RATIO}x: warm refresh, 100,000 targets "
                            f"against 1,000")
        results.update(matrix)
        results["sizes"] = sizes
    if args.json:
        print(json.dumps({"results": results, "verdicts": {k: v[0] for k, v in verdicts.items()}}))
    else:
        for name, result in results.items():
            if name == "sizes":
                continue
            if "timed_out_s" in result:
                print(f"{name:<32} did not finish within {result['timed_out_s']} s (one run)")
                continue
            line = (f"{name:<32} median {result['median_ms']:8.2f} ms  "
                    f"min {result['min_ms']:8.2f} ms  CPU {result['median_cpu_ms']:8.2f} ms")
            if "ratio" in result:
                line += f"  ratio {result['ratio']:.2f}x"
            print(line)
        if "sizes" in results:
            print("targets.json bytes: " + ", ".join(f"{k} {v}" for k, v in results["sizes"].items()))
        for name, (met, text) in verdicts.items():
            print(f"  {'met' if met else 'MISSED'}: {name} {text}")
    return 0 if all(met for met, _ in verdicts.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
