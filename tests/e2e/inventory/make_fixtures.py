#!/usr/bin/env python3
"""Builds the package-inventory fixture of the inventory scenario and the
outputs expected of `zarvo-cli list packages` for it.

The rows are what osquery's daemon answers to the package listing's query on
a Debian machine that also knows a few rpm packages: this machine's installed
Debian packages (from `dpkg-query`, or a saved copy of its output given as the
first argument) and a fixed set of rpm rows with epochs, ordered as SQLite's
`ORDER BY lower(name)` orders them. The expected outputs are written by this
script's own encoders (Python's json and csv modules and a plain table
printer), independently of the agent's code.

    python3 make_fixtures.py [dpkg-query output] > /dev/null

writes packages.rows.json, packages.table, packages.csv and packages.json
beside this script.
"""
import csv
import io
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DPKG_FORMAT = "${Package}\t${Version}\t${source:Package}\t${Installed-Size}\t${Architecture}\t${Status}\n"
# The statuses the query keeps: LIKE "% installed", "% half-installed", "% half-configured".
KEPT_STATUS_ENDINGS = (" installed", " half-installed", " half-configured")

# rpm_packages rows as the query gives them: version joined with release,
# empty status, the epoch kept. The last one carries a comma, quotes and
# markup characters in its source to show how CSV and JSON keep them.
RPM_ROWS = [
    ("bash", "5.1.8-9.el9", "bash-5.1.8-9.el9.src.rpm", "7738634", "x86_64", ""),
    ("dbus", "1.12.20-8.el9", "dbus-1.12.20-8.el9.src.rpm", "0", "x86_64", "1"),
    ("kernel-core", "5.14.0-427.13.1.el9_4", "kernel-5.14.0-427.13.1.el9_4.src.rpm", "67194542",
     "x86_64", ""),
    ("NetworkManager", "1.46.0-4.el9_4", "NetworkManager-1.46.0-4.el9_4.src.rpm", "6244325",
     "x86_64", "1"),
    ("openssl-libs", "3.0.7-27.el9", "openssl-3.0.7-27.el9.src.rpm", "6409936", "x86_64", "1"),
    ("perl-libs", "5.32.1-481.el9", "perl-5.32.1-481.el9.src.rpm", "6640313", "x86_64", "4"),
    ("shadow-utils", "4.9-8.el9", "shadow-utils-4.9-8.el9.src.rpm", "3945471", "x86_64", "2"),
    ("vendor-tool", "2.0-1", 'vendor-tool-2.0-1.src.rpm, "patched" <&>', "1024", "noarch", "3"),
]


def deb_rows(text):
    rows = []
    for line in text.splitlines():
        name, version, source, size, arch, status = line.split("\t")
        if status.endswith(KEPT_STATUS_ENDINGS):
            rows.append({"name": name, "version": version, "source": source, "size": size,
                         "arch": arch, "status": status, "epoch": ""})
    return rows


def rpm_rows():
    return [{"name": n, "version": v, "source": s, "size": z, "arch": a, "status": "", "epoch": e}
            for n, v, s, z, a, e in RPM_ROWS]


def ascii_lower(text):  # SQLite's lower() folds ASCII letters only
    return "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in text)


def expected_json(rows):
    text = json.dumps(rows, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    for char, escape in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                         ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(char, escape)
    return text + "\n"


def expected_csv(rows, columns):
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(columns)
    for row in rows:
        writer.writerow([row.get(c, "") for c in columns])
    return out.getvalue()


def expected_table(rows, columns):
    # Package names and versions are ASCII words: one column a character,
    # no wrapping (a word wider than the limit stays whole).
    for row in rows:
        for c in columns:
            assert row[c].isascii() and " " not in row[c] and "\n" not in row[c], row
    headers = [c.replace("_", " ").strip().upper() for c in columns]
    widths = [max([len(h)] + [len(r[c]) for r in rows]) for h, c in zip(headers, columns)]
    border = "+" + "".join("-" * (w + 2) + "+" for w in widths) + "\n"

    def centred(text, width):
        free = width - len(text)
        return " " * (free // 2) + text + " " * (free - free // 2)

    out = border + "|" + "".join(" " + centred(h, w) + " |" for h, w in zip(headers, widths)) + "\n"
    out += border
    for row in rows:
        out += "|" + "".join(" " + row[c].ljust(w) + " |" for c, w in zip(columns, widths)) + "\n"
    return out + border


def main():
    if len(sys.argv) > 1:
        with open(sys.argv[1], encoding="utf-8") as f:
            text = f.read()
    else:
        text = subprocess.run(["dpkg-query", "-W", "-f", DPKG_FORMAT], check=True,
                              capture_output=True, text=True).stdout
    rows = deb_rows(text) + rpm_rows()
    rows.sort(key=lambda r: ascii_lower(r["name"]))  # stable: deb before rpm on ties
    order = ["name", "version", "source", "size", "arch", "status", "epoch"]
    with open(os.path.join(HERE, "packages.rows.json"), "w", encoding="utf-8") as f:
        f.write("[\n" + ",\n".join(json.dumps({k: r[k] for k in order}, ensure_ascii=False)
                                   for r in rows) + "\n]\n")
    outputs = {
        "packages.table": expected_table(rows, ["name", "version"]),
        "packages.csv": expected_csv(rows, ["name", "version", "source", "arch", "epoch"]),
        "packages.json": expected_json(rows),
    }
    for name, text in outputs.items():
        with open(os.path.join(HERE, name), "w", encoding="utf-8") as f:
            f.write(text)
    print(f"{len(rows)} rows")


if __name__ == "__main__":
    main()
