#!/usr/bin/env python3
"""Writes a signed TUF 1.0 repository from a short JSON description.

A test tool, written apart from the client on purpose (its own canonical JSON,
key ids, signing and layout), so that a fault on one side cannot hide behind
the same fault on the other. It can also write the broken repositories that a
correct client must refuse.

    build_repo.py --spec SPEC.json --out DIR --keys KEYDIR [--serve]

Keys are made on first use and kept in KEYDIR (one PKCS#8 PEM per name), so
that later builds of the same repository sign with the same keys. DIR is
rewritten from scratch: metadata at its top, target files under targets/.
With --serve, DIR is then served over plain HTTP on a free loopback port
(one line {"listen": "127.0.0.1:PORT"} on standard output once bound) until
the process is ended, with the serving faults of the description applied.

The description (every field optional except where said):

    {
      "consistent_snapshot": false,
      "compact": false,                 # metadata without indentation or spaces
      "key_types": {"name": "ed25519" | "ecdsa" | "rsa"},     # default ed25519
      "keyid_hash_algorithms": false,   # put the field into key objects
      "roots": [                        # required; one entry per root version
        {"version": 1, "expires": "...",
         "keys": {"root": ["r1"], "timestamp": ["t1"], "snapshot": ["s1"], "targets": ["g1"]},
         "thresholds": {"root": 1, ...},
         "signers": ["r1"],             # default: the root keys of this version
         "file_version": 2}             # served as 2.root.json whatever its version
      ],
      "timestamp": {"version": 1, "expires": "...", "signers": [...], "pad": 0,
                    "snapshot_version": null},   # a different listed version
      "snapshot": {"version": 1, "expires": "...", "signers": [...],
                   "omit_lengths_and_hashes": false,
                   "targets_version": null},     # a different listed version
      "targets": {"version": 1, "expires": "...", "signers": [...],
                  "files": {"path": {"content": "text"} | {"size": 100} | {"file": "/abs/path"}},
                  "hashes": ["sha256", "sha512"],   # the digests listed for its files
                  "delegations": [DELEGATION, ...]},
      "faults": [FAULT, ...]
    }

    DELEGATION: {"name": "role", "keys": ["d1"], "threshold": 1,
                 "paths": ["a/*"] | "path_hash_prefixes": ["ab"],
                 "terminating": false, "version": 1, "expires": "...",
                 "signers": [...], "files": {...}, "delegations": [...]}
                # A role delegated more than once (a diamond) is written once,
                # from its first description; later ones only delegate to it.
                # Its default signers are the keys of that first delegation.

    FAULT: {"kind": "bad_signature", "role": "timestamp"}
           {"kind": "wrong_keyid", "role": "snapshot"}
           {"kind": "meta_hash" | "meta_length", "of": "snapshot.json" | "targets.json" | "<role>.json"}
           {"kind": "target_altered" | "target_longer", "path": "file"}
           {"kind": "unknown_key", "role": "timestamp"}      # roots list a key of an unknown type for it
           {"kind": "mislabelled_key", "role": "timestamp"}  # its keys listed and used under an id
                                                             # that is not their content's digest
           {"kind": "key_two_ids", "role": "timestamp"}  # each of its keys listed once more under
                                                         # a second id (the key object with
                                                         # keyid_hash_algorithms toggled), and
                                                         # its signature repeated under that id
           {"kind": "unsorted"}       # metadata written with object members in reverse order
           {"kind": "trickle", "path": "2.root.json", "bytes_per_second": 3}  # with --serve
"""

import argparse
import hashlib
import http.server
import json
import os
import shutil
import sys
import threading
import time

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa

FAR_FUTURE = "2100-01-01T00:00:00Z"
SPEC_VERSION = "1.0.0"
RSA_BITS = 2048


def canonical(value):
    """Canonical JSON (OLPC) as bytes."""
    if value is None:
        return b"null"
    if value is True:
        return b"true"
    if value is False:
        return b"false"
    if isinstance(value, int):
        return str(value).encode()
    if isinstance(value, str):
        return b'"' + value.replace("\\", "\\\\").replace('"', '\\"').encode("utf-8") + b'"'
    if isinstance(value, list):
        return b"[" + b",".join(canonical(v) for v in value) + b"]"
    if isinstance(value, dict):
        keys = sorted(value, key=lambda k: k.encode("utf-8"))
        return b"{" + b",".join(canonical(k) + b":" + canonical(value[k]) for k in keys) + b"}"
    raise TypeError(f"no canonical form for {type(value)}")


class Key:
    def __init__(self, name, kind, private, with_hash_algorithms):
        self.name, self.kind, self.private = name, kind, private
        public = private.public_key()
        if kind == "ed25519":
            material = public.public_bytes(serialization.Encoding.Raw,
                                           serialization.PublicFormat.Raw).hex()
            keytype, scheme = "ed25519", "ed25519"
        else:
            material = public.public_bytes(serialization.Encoding.PEM,
                                           serialization.PublicFormat.SubjectPublicKeyInfo).decode()
            keytype, scheme = ("ecdsa", "ecdsa-sha2-nistp256") if kind == "ecdsa" else \
                ("rsa", "rsassa-pss-sha256")
        self.object = {"keytype": keytype, "scheme": scheme, "keyval": {"public": material}}
        if with_hash_algorithms:
            self.object["keyid_hash_algorithms"] = ["sha256", "sha512"]
        self.keyid = hashlib.sha256(canonical(self.object)).hexdigest()

    def sign(self, data):
        if self.kind == "ed25519":
            return self.private.sign(data).hex()
        if self.kind == "ecdsa":
            return self.private.sign(data, ec.ECDSA(hashes.SHA256())).hex()
        return self.private.sign(
            data, padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=32),
            hashes.SHA256()).hex()


class Keys:
    def __init__(self, directory, types, with_hash_algorithms):
        self.directory, self.types = directory, types
        self.with_hash_algorithms = with_hash_algorithms
        self.cache = {}
        os.makedirs(directory, exist_ok=True)

    def __getitem__(self, name):
        if name not in self.cache:
            kind = self.types.get(name, "ed25519")
            path = os.path.join(self.directory, f"{name.replace('/', '%2F')}.{kind}.pem")
            if os.path.exists(path):
                with open(path, "rb") as f:
                    private = serialization.load_pem_private_key(f.read(), password=None)
            else:
                if kind == "ed25519":
                    private = ed25519.Ed25519PrivateKey.generate()
                elif kind == "ecdsa":
                    private = ec.generate_private_key(ec.SECP256R1())
                elif kind == "rsa":
                    private = rsa.generate_private_key(public_exponent=65537, key_size=RSA_BITS)
                else:
                    raise ValueError(f"unknown key type {kind}")
                with open(path, "wb") as f:
                    f.write(private.private_bytes(serialization.Encoding.PEM,
                                                  serialization.PrivateFormat.PKCS8,
                                                  serialization.NoEncryption()))
            self.cache[name] = Key(name, kind, private, self.with_hash_algorithms)
        return self.cache[name]


class Builder:
    def __init__(self, spec, out, keys):
        self.spec, self.out, self.keys = spec, out, keys
        self.consistent = spec.get("consistent_snapshot", False)
        self.faults = spec.get("faults", [])
        self.built = set()  # targets roles written
        self.layout = ({"separators": (",", ":")} if spec.get("compact", False)
                       else {"indent": 1})

    def faults_of(self, kind, **match):
        return [f for f in self.faults
                if f["kind"] == kind and all(f.get(k) == v for k, v in match.items())]

    def envelope(self, role, signed, signer_names):
        data = canonical(signed)
        signatures = []
        for name in signer_names:
            key = self.keys[name]
            signatures.append({"keyid": key.keyid, "sig": key.sign(data)})
        for _ in self.faults_of("bad_signature", role=role):
            for s in signatures:
                flipped = "0" if s["sig"][0] != "0" else "1"
                s["sig"] = flipped + s["sig"][1:]
        for _ in self.faults_of("mislabelled_key", role=role):
            for s in signatures:
                s["keyid"] = self.mislabel(s["keyid"])
        for _ in self.faults_of("wrong_keyid", role=role):
            for s in signatures:
                s["keyid"] = hashlib.sha256(b"not " + s["keyid"].encode()).hexdigest()
        for _ in self.faults_of("key_two_ids", role=role):
            signatures += [{"keyid": self.alias(self.keys[n])[0], "sig": s["sig"]}
                           for n, s in zip(signer_names, list(signatures))]
        document = {"signatures": signatures, "signed": signed}
        if self.faults_of("unsorted"):
            return (json.dumps(reverse_members(document), **self.layout) + "\n").encode()
        return (json.dumps(document, sort_keys=True, **self.layout) + "\n").encode()

    @staticmethod
    def alias(key):
        """The same key under a second id: its object with keyid_hash_algorithms toggled."""
        other = dict(key.object)
        if "keyid_hash_algorithms" in other:
            del other["keyid_hash_algorithms"]
        else:
            other["keyid_hash_algorithms"] = ["sha256", "sha512"]
        return hashlib.sha256(canonical(other)).hexdigest(), other

    def write(self, relative, data):
        path = os.path.join(self.out, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    def describe(self, name, data, version, with_details=True):
        entry = {"version": version}
        if with_details:
            entry["length"] = len(data)
            entry["hashes"] = {"sha256": hashlib.sha256(data).hexdigest(),
                               "sha512": hashlib.sha512(data).hexdigest()}
        for _ in self.faults_of("meta_hash", of=name):
            entry["hashes"]["sha256"] = hashlib.sha256(data + b"x").hexdigest()
        for _ in self.faults_of("meta_length", of=name):
            entry["length"] = len(data) + 1
        return entry

    @staticmethod
    def mislabel(keyid):
        return hashlib.sha256(b"mislabelled " + keyid.encode()).hexdigest()

    def apply_key_faults(self, signed):
        for fault in self.faults_of("unknown_key"):
            key = {"keytype": "mystery", "scheme": "mystery-scheme", "keyval": {"public": "00"}}
            keyid = hashlib.sha256(canonical(key)).hexdigest()
            signed["keys"][keyid] = key
            signed["roles"][fault["role"]]["keyids"].append(keyid)
        for fault in self.faults_of("key_two_ids"):
            role = signed["roles"][fault["role"]]
            for keyid in list(role["keyids"]):
                key = next(k for k in self.keys.cache.values() if k.keyid == keyid)
                alias_id, alias_object = self.alias(key)
                signed["keys"][alias_id] = alias_object
                role["keyids"].append(alias_id)
        for fault in self.faults_of("mislabelled_key"):
            role = signed["roles"][fault["role"]]
            for i, keyid in enumerate(role["keyids"]):
                signed["keys"][self.mislabel(keyid)] = signed["keys"][keyid]
                role["keyids"][i] = self.mislabel(keyid)

    def build_roots(self):
        latest = None
        for root in self.spec["roots"]:
            names = root["keys"]
            thresholds = root.get("thresholds", {})
            all_names = sorted({n for role in names.values() for n in role})
            signed = {
                "_type": "root", "spec_version": SPEC_VERSION,
                "consistent_snapshot": self.consistent,
                "version": root["version"], "expires": root.get("expires", FAR_FUTURE),
                "keys": {self.keys[n].keyid: self.keys[n].object for n in all_names},
                "roles": {role: {"keyids": [self.keys[n].keyid for n in names[role]],
                                 "threshold": thresholds.get(role, 1)}
                          for role in ("root", "timestamp", "snapshot", "targets")},
            }
            self.apply_key_faults(signed)
            data = self.envelope("root", signed, root.get("signers", names["root"]))
            self.write(f"{root.get('file_version', root['version'])}.root.json", data)
            latest = (root, data)
        self.write("root.json", latest[1])
        return latest[0]

    def target_entries(self, files, algorithms):
        entries = {}
        for path, desc in files.items():
            if "content" in desc:
                content = desc["content"].encode()
            elif "file" in desc:
                with open(desc["file"], "rb") as source:
                    content = source.read()
            else:
                # Byte i is (7i + 3) mod 251: one period repeated.
                period = bytes((i * 7 + 3) % 251 for i in range(251))
                content = (period * (desc["size"] // 251 + 1))[:desc["size"]]
            entry = {"length": len(content),
                     "hashes": {a: hashlib.new(a, content).hexdigest() for a in algorithms}}
            if "custom" in desc:
                entry["custom"] = desc["custom"]
            served = content
            for _ in self.faults_of("target_altered", path=path):
                served = bytes([content[0] ^ 1]) + content[1:] if content else b"x"
            for _ in self.faults_of("target_longer", path=path):
                served = content + b"extra"
            if self.consistent:
                directory, base = os.path.split(path)
                for digest in entry["hashes"].values():
                    self.write(os.path.join("targets", directory, f"{digest}.{base}"), served)
            else:
                self.write(os.path.join("targets", path), served)
            entries[path] = entry
        return entries

    def build_targets_role(self, role, desc, default_signers, snapshot_meta):
        if role in self.built:
            return  # delegated again: written once
        self.built.add(role)
        signed = {"_type": "targets", "spec_version": SPEC_VERSION,
                  "version": desc.get("version", 1), "expires": desc.get("expires", FAR_FUTURE),
                  "targets": self.target_entries(desc.get("files", {}),
                                                 desc.get("hashes", ["sha256", "sha512"]))}
        delegations = desc.get("delegations")
        if delegations is not None:
            key_names = sorted({n for d in delegations for n in d["keys"]})
            roles = []
            for d in delegations:
                entry = {"name": d["name"], "keyids": [self.keys[n].keyid for n in d["keys"]],
                         "threshold": d.get("threshold", 1),
                         "terminating": d.get("terminating", False)}
                if "path_hash_prefixes" in d:
                    entry["path_hash_prefixes"] = d["path_hash_prefixes"]
                else:
                    entry["paths"] = d.get("paths", [])
                roles.append(entry)
                self.build_targets_role(d["name"], d, d["keys"], snapshot_meta)
            signed["delegations"] = {
                "keys": {self.keys[n].keyid: self.keys[n].object for n in key_names},
                "roles": roles}
        data = self.envelope(role, signed, desc.get("signers", default_signers))
        version = signed["version"]
        name = f"{version}.{role}.json" if self.consistent else f"{role}.json"
        self.write(name, data)
        snapshot_meta[f"{role}.json"] = (data, version)

    def build(self):
        if os.path.exists(self.out):
            shutil.rmtree(self.out)
        os.makedirs(self.out)
        root = self.build_roots()
        keys = root["keys"]

        collected = {}
        targets = self.spec.get("targets", {})
        self.build_targets_role("targets", targets, keys["targets"], collected)

        snapshot = self.spec.get("snapshot", {})
        details = not snapshot.get("omit_lengths_and_hashes", False)
        meta = {name: self.describe(name, data, version, details)
                for name, (data, version) in collected.items()}
        if snapshot.get("targets_version") is not None:
            meta["targets.json"]["version"] = snapshot["targets_version"]
        snapshot_version = snapshot.get("version", 1)
        snapshot_signed = {"_type": "snapshot", "spec_version": SPEC_VERSION,
                           "version": snapshot_version,
                           "expires": snapshot.get("expires", FAR_FUTURE), "meta": meta}
        snapshot_data = self.envelope("snapshot", snapshot_signed,
                                      snapshot.get("signers", keys["snapshot"]))
        self.write(f"{snapshot_version}.snapshot.json" if self.consistent else "snapshot.json",
                   snapshot_data)

        timestamp = self.spec.get("timestamp", {})
        entry = self.describe("snapshot.json", snapshot_data, snapshot_version)
        if timestamp.get("snapshot_version") is not None:
            entry["version"] = timestamp["snapshot_version"]
        timestamp_signed = {"_type": "timestamp", "spec_version": SPEC_VERSION,
                            "version": timestamp.get("version", 1),
                            "expires": timestamp.get("expires", FAR_FUTURE),
                            "meta": {"snapshot.json": entry}}
        if timestamp.get("pad"):
            timestamp_signed["padding"] = "p" * timestamp["pad"]
        self.write("timestamp.json", self.envelope("timestamp", timestamp_signed,
                                                   timestamp.get("signers", keys["timestamp"])))


def reverse_members(value):
    """`value` with the members of every object in reverse byte order of their keys."""
    if isinstance(value, dict):
        return {k: reverse_members(value[k])
                for k in sorted(value, key=lambda k: k.encode("utf-8"), reverse=True)}
    if isinstance(value, list):
        return [reverse_members(v) for v in value]
    return value


def serve(directory, faults):
    """DIR over plain HTTP on loopback, until the process is ended."""
    trickles = {f["path"]: f["bytes_per_second"] for f in faults if f["kind"] == "trickle"}

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            relative = self.path.split("?", 1)[0].lstrip("/")
            full = os.path.realpath(os.path.join(directory, relative))
            if not full.startswith(os.path.realpath(directory) + os.sep) or \
                    not os.path.isfile(full):
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            with open(full, "rb") as f:
                data = f.read()
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.flush()
            rate = trickles.get(relative)
            if rate is None:
                self.wfile.write(data)
                return
            # A few bytes at a time, for ever slower than any useful transfer.
            for i in range(0, len(data), rate):
                self.wfile.write(data[i:i + rate])
                self.wfile.flush()
                time.sleep(1)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(json.dumps({"listen": f"127.0.0.1:{server.server_address[1]}"}), flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--spec", required=True, help="the description (a JSON file, or - for stdin)")
    parser.add_argument("--out", required=True, help="the repository directory (rewritten)")
    parser.add_argument("--keys", required=True, help="directory of the signing keys")
    parser.add_argument("--serve", action="store_true", help="then serve DIR over HTTP")
    args = parser.parse_args(argv)
    spec = json.load(sys.stdin if args.spec == "-" else open(args.spec))
    keys = Keys(args.keys, spec.get("key_types", {}), spec.get("keyid_hash_algorithms", False))
    Builder(spec, args.out, keys).build()
    if args.serve:
        serve(args.out, spec.get("faults", []))


if __name__ == "__main__":
    main()
