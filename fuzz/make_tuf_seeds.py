#!/usr/bin/env python3
"""Writes the seed corpora of the tuf_metadata and tuf_update fuzz targets.

tuf_metadata gets whole signed documents (ed25519, ecdsa and rsa keys);
tuf_update gets repositories in its "==> <name>" form whose signed parts
the target signs itself with its fixed key (seed bytes 1 to 32), which the
roots and delegations here name.

Usage: python3 fuzz/make_tuf_seeds.py  (needs python3-cryptography)
"""
import hashlib
import json
import os

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa

HERE = os.path.dirname(os.path.abspath(__file__))
EXPIRES = "2030-01-01T00:00:00Z"


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def key_id(key):
    return hashlib.sha256(canonical(key)).hexdigest()


def pem(public):
    return public.public_bytes(serialization.Encoding.PEM,
                               serialization.PublicFormat.SubjectPublicKeyInfo).decode()


class Ed25519:
    def __init__(self, seed):
        self.private = ed25519.Ed25519PrivateKey.from_private_bytes(seed)
        raw = self.private.public_key().public_bytes(serialization.Encoding.Raw,
                                                     serialization.PublicFormat.Raw)
        self.key = {"keytype": "ed25519", "scheme": "ed25519", "keyval": {"public": raw.hex()}}
        self.id = key_id(self.key)

    def sign(self, message):
        return self.private.sign(message).hex()


class Ecdsa:
    def __init__(self):
        self.private = ec.generate_private_key(ec.SECP256R1())
        self.key = {"keytype": "ecdsa", "scheme": "ecdsa-sha2-nistp256",
                    "keyval": {"public": pem(self.private.public_key())}}
        self.id = key_id(self.key)

    def sign(self, message):
        return self.private.sign(message, ec.ECDSA(hashes.SHA256())).hex()


class Rsa:
    def __init__(self):
        self.private = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        self.key = {"keytype": "rsa", "scheme": "rsassa-pss-sha256",
                    "keyval": {"public": pem(self.private.public_key())}}
        self.id = key_id(self.key)

    def sign(self, message):
        return self.private.sign(
            message,
            padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=padding.PSS.MAX_LENGTH),
            hashes.SHA256()).hex()


def envelope(signed, signers):
    message = canonical(signed)
    return json.dumps({"signed": signed,
                       "signatures": [{"keyid": s.id, "sig": s.sign(message)} for s in signers]})


def role(signers, threshold=1):
    return {"keyids": [s.id for s in signers], "threshold": threshold}


def root(version, signers, consistent=False):
    return {"_type": "root", "spec_version": "1.0.0", "version": version, "expires": EXPIRES,
            "consistent_snapshot": consistent, "keys": {s.id: s.key for s in signers},
            "roles": {name: role(signers) for name in ("root", "timestamp", "snapshot", "targets")}}


def meta(version, content=None):
    entry = {"version": version}
    if content is not None:
        entry["length"] = len(content)
        entry["hashes"] = {"sha256": hashlib.sha256(content).hexdigest()}
    return entry


def target(content, custom=None):
    entry = {"length": len(content), "hashes": {"sha256": hashlib.sha256(content).hexdigest(),
                                               "sha512": hashlib.sha512(content).hexdigest()}}
    if custom is not None:
        entry["custom"] = custom
    return entry


def write(corpus, name, text):
    directory = os.path.join(HERE, "corpus", corpus)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "w", encoding="utf-8") as out:
        out.write(text)


def metadata_seeds():
    signers = [Ed25519(bytes(range(101, 133))), Ecdsa(), Rsa()]
    write("tuf_metadata", "root.json", envelope(root(1, signers, consistent=True), signers))
    write("tuf_metadata", "timestamp.json", envelope(
        {"_type": "timestamp", "spec_version": "1.0.0", "version": 3, "expires": EXPIRES,
         "meta": {"snapshot.json": meta(3, b"snapshot")}}, signers[:1]))
    write("tuf_metadata", "snapshot.json", envelope(
        {"_type": "snapshot", "spec_version": "1.0.31", "version": 3, "expires": EXPIRES,
         "meta": {"targets.json": meta(2), "linux.json": meta(1, b"linux")}}, signers[1:2]))
    delegated = signers[0]
    write("tuf_metadata", "targets.json", envelope(
        {"_type": "targets", "spec_version": "1.0", "version": 2, "expires": EXPIRES,
         "targets": {"zarvo-cli/1.2.3/zarvo.deb": target(b"deb", {"channel": "stable"}),
                     "a\"quoted\\name": target(b"")},
         "delegations": {
             "keys": {delegated.id: delegated.key},
             "roles": [
                 {"name": "linux", "keyids": [delegated.id], "threshold": 1,
                  "paths": ["linux/*", "*.rpm"], "terminating": True},
                 {"name": "hashed", "keyids": [delegated.id], "threshold": 1,
                  "path_hash_prefixes": ["8f", "0"]}]}}, signers[2:]))
    write("tuf_metadata", "canonical.json",
          '{"b":[1,-2,true,null,"\\u00e9\\"\\\\"],"a":{"z":{},"y":[]},"":18446744073709551615}')


def client_seeds():
    harness = Ed25519(bytes(range(1, 33)))
    other = Ed25519(bytes(range(201, 233)))

    def repository(files):
        return "".join(f"==> {name}\n{body}\n" for name, body in files)

    def doc(value):
        return json.dumps(value, sort_keys=True)

    deb = b"package bytes\n"
    top_targets = {"_type": "targets", "spec_version": "1.0.0", "version": 1, "expires": EXPIRES,
                   "targets": {"zarvo/1.0/zarvo.deb": target(deb)}}
    write("tuf_update", "plain", repository([
        ("timestamp.json", doc({"_type": "timestamp", "spec_version": "1.0.0", "version": 1,
                                "expires": EXPIRES, "meta": {"snapshot.json": meta(1)}})),
        ("snapshot.json", doc({"_type": "snapshot", "spec_version": "1.0.0", "version": 1,
                               "expires": EXPIRES, "meta": {"targets.json": meta(1)}})),
        ("targets.json", doc(top_targets)),
        ("targets/zarvo/1.0/zarvo.deb", deb.decode()),
    ]))

    # A rotation to a consistent-snapshot root, and a delegated role.
    rotated = root(2, [harness], consistent=True)
    linux = {"_type": "targets", "spec_version": "1.0.0", "version": 1, "expires": EXPIRES,
             "targets": {"linux/agent.rpm": target(b"rpm")}}
    delegating = dict(top_targets, version=2, delegations={
        "keys": {harness.id: harness.key, other.id: other.key},
        "roles": [{"name": "linux", "keyids": [harness.id], "threshold": 1,
                   "paths": ["linux/*"], "terminating": True},
                  {"name": "others", "keyids": [other.id], "threshold": 1,
                   "path_hash_prefixes": ["0", "8"]}]})
    write("tuf_update", "rotation_delegation", repository([
        ("2.root.json", doc(rotated)),
        ("timestamp.json", doc({"_type": "timestamp", "spec_version": "1.0.0", "version": 2,
                                "expires": EXPIRES, "meta": {"snapshot.json": meta(2)}})),
        ("2.snapshot.json", doc({"_type": "snapshot", "spec_version": "1.0.0", "version": 2,
                                 "expires": EXPIRES,
                                 "meta": {"targets.json": meta(2), "linux.json": meta(1),
                                          "others.json": meta(1)}})),
        ("2.targets.json", doc(delegating)),
        ("1.linux.json", doc(linux)),
        ("targets/linux/" + hashlib.sha256(b"rpm").hexdigest() + ".agent.rpm", "rpm"),
        ("targets/zarvo/1.0/" + hashlib.sha256(deb).hexdigest() + ".zarvo.deb", deb.decode()),
    ]))

    # Metadata whose length the referrer lists (that of the envelope the
    # target makes: compact, sorted, one signature); an expired snapshot.
    snapshot = {"_type": "snapshot", "spec_version": "1.0.0", "version": 1,
                "expires": "2020-01-01T00:00:00Z", "meta": {"targets.json": meta(1)}}
    served = json.dumps({"signed": snapshot, "signatures": [{"keyid": harness.id,
                                                             "sig": "00" * 64}]},
                        sort_keys=True, separators=(",", ":"))
    write("tuf_update", "expired_snapshot", repository([
        ("timestamp.json", doc({"_type": "timestamp", "spec_version": "1.0.0", "version": 1,
                                "expires": EXPIRES,
                                "meta": {"snapshot.json": {"version": 1,
                                                           "length": len(served)}}})),
        ("snapshot.json", doc(snapshot)),
        ("targets.json", doc(top_targets)),
    ]))

    # Served byte for byte: an envelope that is not signed by the harness.
    write("tuf_update", "raw_envelope", repository([
        ("timestamp.json", json.dumps({"signed": {"_type": "timestamp"}, "signatures": []})),
        ("root.json", doc(root(1, [harness]))),
    ]))


if __name__ == "__main__":
    metadata_seeds()
    client_seeds()
