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
  listed) from a fresh metadata directory, beside `openssl dgst -sha256` over
  the same file, run interleaved. Target: median within 2.5x of openssl's.
  The client checks every digest listed (--download-digests).

    update_bench.py [--runs N] [--json] [--download-digests sha256[,sha512]]
                    [--python-server] BUILD_DIR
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
DOWNLOAD_MAX_RATIO = 2.5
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


def build_repository(work, repos, name, targets, compact=False):
    """Repository `name` under `repos`, its description and keys in `work`;
    `compact`: metadata written without indentation or spaces."""
    spec = {"roots": [{"version": 1, "keys": ROLES}], "targets": targets, "compact": compact}
    spec_path = os.path.join(work, f"{name}.spec.json")
    with open(spec_path, "w") as f:
        json.dump(spec, f)
    out = os.path.join(repos, name)
    run([sys.executable, BUILD_REPO, "--spec", spec_path, "--out", out,
         "--keys", os.path.join(work, "keys")])
    return out


def refresh_targets():
    files = {}
    for i in range(REFRESH_TARGETS):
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
    """commands: name -> (prepare callable, argv, env); interleaved runs."""
    samples = {name: ([], []) for name in commands}
    for _ in range(runs):
        for name, (prepare, argv, env) in commands.items():
            prepare()
            wall, cpu = spawn_timed(argv, env)
            samples[name][0].append(wall * 1e3)
            samples[name][1].append(cpu * 1e3)
    return {name: {"runs": runs, "median_ms": statistics.median(walls),
                   "min_ms": min(walls), "median_cpu_ms": statistics.median(cpus)}
            for name, (walls, cpus) in samples.items()}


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
        }, args.runs)
        results.update(measure({
            "tuf-client download": (
                fresh_download,
                [client, "--metadata-dir", metadata, "--metadata-url", f"{base}/download",
                 "--target-name", "zarvo.bin", "--target-base-url", f"{base}/download/targets",
                 "--target-dir", target_dir, "download"], env),
            "openssl dgst -sha256": (
                lambda: None,
                [openssl, "dgst", "-sha256", os.path.join(download_repo, "targets", "zarvo.bin")],
                env),
        }, args.runs))
        targets_size = os.path.getsize(os.path.join(refresh_repo, "targets.json"))
    finally:
        if service:
            service.close()
        shutil.rmtree(work, ignore_errors=True)

    refresh_ms = results["tuf-client refresh"]["median_ms"]
    ratio = results["tuf-client download"]["median_ms"] / results["openssl dgst -sha256"]["median_ms"]
    results["tuf-client download"]["ratio"] = ratio
    verdicts = {
        "refresh": (refresh_ms < REFRESH_MAX_MS,
                    f"{refresh_ms:.1f} ms < {REFRESH_MAX_MS:.0f} ms "
                    f"({REFRESH_TARGETS} targets, targets.json {targets_size} bytes)"),
        "download": (ratio <= DOWNLOAD_MAX_RATIO,
                     f"{ratio:.2f}x <= {DOWNLOAD_MAX_RATIO}x openssl dgst -sha256 "
                     f"({DOWNLOAD_BYTES >> 20} MiB, {args.download_digests} listed)"),
    }
    if args.json:
        print(json.dumps({"results": results, "verdicts": {k: v[0] for k, v in verdicts.items()}}))
    else:
        for name, result in results.items():
            line = (f"{name:<24} median {result['median_ms']:8.2f} ms  "
                    f"min {result['min_ms']:8.2f} ms  CPU {result['median_cpu_ms']:8.2f} ms")
            if "ratio" in result:
                line += f"  ratio {result['ratio']:.2f}x"
            print(line)
        for name, (met, text) in verdicts.items():
            print(f"  {'met' if met else 'MISSED'}: {name} {text}")
    return 0 if all(met for met, _ in verdicts.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
