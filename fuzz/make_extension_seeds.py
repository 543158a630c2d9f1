#!/usr/bin/env python3
"""Writes the seed corpus of the extension_requests fuzz target: osqueryd's
calls as they come over the extension's socket (Thrift binary protocol,
strict message headers, unframed).

Usage: python3 fuzz/make_extension_seeds.py
"""
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
CALL, ONEWAY = 1, 4
T_STOP, T_STRING, T_STRUCT, T_MAP = 0, 11, 12, 13


def string(text):
    data = text.encode()
    return struct.pack(">i", len(data)) + data


def message(name, seqid, args=b"", kind=CALL):
    return struct.pack(">I", 0x80010000 | kind) + string(name) + struct.pack(">i", seqid) + \
        args + bytes([T_STOP])


def field(kind, ident, value):
    return struct.pack(">bh", kind, ident) + value


def request(entries):
    body = struct.pack(">bbi", T_STRING, T_STRING, len(entries))
    for key, value in entries.items():
        body += string(key) + string(value)
    return body


def call(seqid, registry, item, entries):
    return message("call", seqid, field(T_STRING, 1, string(registry)) +
                   field(T_STRING, 2, string(item)) + field(T_MAP, 3, request(entries)))


def context(columns):
    return json.dumps({"constraints": [
        {"name": name, "list": [{"op": 2, "expr": expr} for expr in exprs], "affinity": "TEXT"}
        for name, exprs in columns.items()]}, separators=(",", ":"))


def write(name, data):
    directory = os.path.join(HERE, "corpus", "extension_requests")
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as out:
        out.write(data)


write("ping", message("ping", 1))
write("shutdown", message("shutdown", 7))
write("columns", call(2, "table", "zarvo_ssh_users", {"action": "columns"}))
write("generate_version", call(3, "table", "zarvo_version_info",
                               {"action": "generate", "context": "{}"}))
write("generate_ssh_users", call(4, "table", "zarvo_ssh_users",
                                 {"action": "generate", "context": context({"uid": ["1000"]})}))
write("generate_screenlock", call(5, "table", "zarvo_macos_screenlock",
                                  {"action": "generate",
                                   "context": context({"uid": ["501", "0", "x; rm"]})}))
write("several_calls", message("ping", 1) +
      call(2, "table", "zarvo_version_info", {"action": "generate"}) +
      call(3, "config", "zarvo_version_info", {"action": "generate"}) +
      call(4, "table", "nope", {}) + message("unknown", 5))
# An old-style header (no version word) and a truncated call.
write("lenient_header", string("ping") + bytes([CALL]) + struct.pack(">i", 9) + bytes([T_STOP]))
write("truncated", call(6, "table", "zarvo_ssh_users", {"action": "generate"})[:-9])
