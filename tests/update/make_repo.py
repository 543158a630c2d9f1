#!/usr/bin/env python3
"""Writes a small signed update repository for the sandbox scenarios, signed
with the test key whose root zarvo-cli's test build trusts (test-root.json).

    make_repo.py OUTDIR [--version N] [--target PATH=SIZE ...] [--break KIND]

Every role (timestamp, snapshot, targets) gets version N. A target's content
is SIZE bytes derived from its path. --break writes one broken variant:
  bad-signature      targets.json signature over other bytes
  expired-timestamp  timestamp.json expired a day ago
  snapshot-hash      timestamp lists a wrong hash for snapshot.json
  targets-length     snapshot lists a wrong length for targets.json
  target-altered     a target's bytes differ from its listed hashes
  target-longer      a target is longer than listed
"""
import argparse
import datetime
import hashlib
import json
import os
import shutil

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

HERE = os.path.dirname(os.path.abspath(__file__))


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def content_for(path, size):
    seed = hashlib.sha256(path.encode()).digest()
    return (seed * (size // len(seed) + 1))[:size]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("outdir")
    parser.add_argument("--version", type=int, default=1)
    parser.add_argument("--target", action="append", default=[])
    parser.add_argument("--break", dest="broken")
    args = parser.parse_args()

    key = json.load(open(os.path.join(HERE, "test-key.json")))
    private = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(key["private"]))
    root = json.load(open(os.path.join(HERE, "test-root.json")))
    keyid = root["signatures"][0]["keyid"]

    def write(name, signed):
        signature = private.sign(canonical(signed)).hex()
        if args.broken == "bad-signature" and name == "targets.json":
            signature = private.sign(b"other bytes").hex()
        data = canonical({"signatures": [{"keyid": keyid, "sig": signature}], "signed": signed})
        with open(os.path.join(args.outdir, name), "wb") as out:
            out.write(data)
        return data

    def meta_of(data, version):
        return {"version": version, "length": len(data),
                "hashes": {"sha256": hashlib.sha256(data).hexdigest()}}

    later = (datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=365))
    expires = later.strftime("%Y-%m-%dT%H:%M:%SZ")
    shutil.rmtree(args.outdir, ignore_errors=True)
    os.makedirs(args.outdir)
    with open(os.path.join(args.outdir, "1.root.json"), "wb") as out:
        out.write(canonical(root))

    targets = {}
    for spec in args.target:
        path, size = spec.rsplit("=", 1)
        content = content_for(path, int(size))
        targets[path] = {"length": len(content),
                         "hashes": {"sha256": hashlib.sha256(content).hexdigest(),
                                    "sha512": hashlib.sha512(content).hexdigest()}}
        if args.broken == "target-altered":
            content = bytes([content[0] ^ 1]) + content[1:]
        if args.broken == "target-longer":
            content += b"x"
        file = os.path.join(args.outdir, "targets", path)
        os.makedirs(os.path.dirname(file), exist_ok=True)
        with open(file, "wb") as out:
            out.write(content)

    v = args.version
    targets_data = write("targets.json", {"_type": "targets", "spec_version": "1.0", "version": v,
                                          "expires": expires, "targets": targets})
    targets_meta = meta_of(targets_data, v)
    if args.broken == "targets-length":
        targets_meta["length"] += 1
    snapshot_data = write("snapshot.json", {"_type": "snapshot", "spec_version": "1.0",
                                            "version": v, "expires": expires,
                                            "meta": {"targets.json": targets_meta}})
    snapshot_meta = meta_of(snapshot_data, v)
    if args.broken == "snapshot-hash":
        snapshot_meta["hashes"]["sha256"] = "00" * 32
    timestamp_expires = expires
    if args.broken == "expired-timestamp":
        earlier = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(days=1)
        timestamp_expires = earlier.strftime("%Y-%m-%dT%H:%M:%SZ")
    write("timestamp.json", {"_type": "timestamp", "spec_version": "1.0", "version": v,
                             "expires": timestamp_expires,
                             "meta": {"snapshot.json": snapshot_meta}})


if __name__ == "__main__":
    main()
