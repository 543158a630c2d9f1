#!/usr/bin/env python3
"""Writes an update repository for the sandbox scenarios with the TUF
repository builder (tests/tuf/build_repo.py), signed with the test key that
zarvo-cli's test build trusts (test-root.json, key in keys/).

    make_repo.py OUTDIR [--version N] [--timestamp-version N] [--snapshot-version N]
                 [--targets-version N] [--target PATH=SIZE ...] [--target-file PATH=FILE ...]
                 [--break KIND]

Every role gets version N unless its own option says otherwise. --break
writes one of the broken variants of BROKEN below.
"""
import argparse
import datetime
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
BUILDER = os.path.join(HERE, "..", "tuf", "build_repo.py")
KEY = "zarvo-test"
PAST = "2020-01-01T00:00:00Z"


def broken(kind, spec, paths):
    """Changes `spec` into the broken variant `kind`."""
    faults = spec.setdefault("faults", [])
    role, _, detail = kind.partition(":")
    if role == "bad-signature":
        faults.append({"kind": "bad_signature", "role": detail})
    elif role == "wrong-keyid":
        faults.append({"kind": "wrong_keyid", "role": detail})
    elif role == "no-signature":
        spec[detail]["signers"] = []
    elif role == "foreign-key":
        spec[detail]["signers"] = ["intruder"]
    elif role == "expired":
        spec[detail]["expires"] = PAST
    elif role == "meta-hash":
        faults.append({"kind": "meta_hash", "of": detail})
    elif role == "meta-length":
        faults.append({"kind": "meta_length", "of": detail})
    elif role in ("target-altered", "target-longer"):
        faults.extend({"kind": role.replace("-", "_"), "path": p} for p in paths)
    elif role == "oversized-timestamp":
        spec["timestamp"]["pad"] = 20000
    elif role == "rotation-unsigned":
        spec["roots"].append({"version": 2, "keys": {r: ["rotated"] for r in spec["roots"][0]["keys"]},
                              "signers": ["rotated"]})
    elif role == "delegated-outside":
        files = spec["targets"].pop("files")
        spec["targets"]["delegations"] = [{"name": "releases", "keys": [KEY], "paths": ["other/*"],
                                           "files": files}]
    else:
        sys.exit(f"unknown broken variant {kind}")


BROKEN = ["bad-signature:timestamp", "bad-signature:snapshot", "bad-signature:targets",
          "wrong-keyid:snapshot", "no-signature:targets", "foreign-key:timestamp",
          "expired:timestamp", "expired:snapshot", "expired:targets",
          "meta-hash:snapshot.json", "meta-length:targets.json", "meta-hash:targets.json",
          "target-altered", "target-longer", "oversized-timestamp", "rotation-unsigned",
          "delegated-outside"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("outdir")
    parser.add_argument("--version", type=int, default=1)
    for role in ("timestamp", "snapshot", "targets"):
        parser.add_argument(f"--{role}-version", type=int)
    parser.add_argument("--target", action="append", default=[])
    parser.add_argument("--target-file", action="append", default=[])
    parser.add_argument("--break", dest="broken", choices=BROKEN)
    parser.add_argument("--list-broken", action="store_true")
    args = parser.parse_args()
    if args.list_broken:
        print("\n".join(BROKEN))
        return

    expires = (datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=365))
    expires = expires.strftime("%Y-%m-%dT%H:%M:%SZ")
    files = {}
    for target in args.target:
        path, size = target.rsplit("=", 1)
        files[path] = {"size": int(size)}
    for target in args.target_file:
        path, source = target.split("=", 1)
        files[path] = {"file": os.path.abspath(source)}
    spec = {"keyid_hash_algorithms": True,
            "roots": [{"version": 1, "expires": "2100-01-01T00:00:00Z",
                       "keys": {r: [KEY] for r in ("root", "timestamp", "snapshot", "targets")}}]}
    for role in ("timestamp", "snapshot", "targets"):
        version = getattr(args, f"{role}_version") or args.version
        spec[role] = {"version": version, "expires": expires}
    spec["targets"]["files"] = files
    if args.broken:
        broken(args.broken, spec, list(files))

    # The builder adds keys it does not know to its key directory: give it a copy.
    with tempfile.TemporaryDirectory() as work:
        keys = os.path.join(work, "keys")
        shutil.copytree(os.path.join(HERE, "keys"), keys)
        spec_file = os.path.join(work, "spec.json")
        with open(spec_file, "w") as out:
            json.dump(spec, out)
        subprocess.run([sys.executable, BUILDER, "--spec", spec_file, "--out", args.outdir,
                        "--keys", keys], check=True)


if __name__ == "__main__":
    main()
