#!/usr/bin/env python3
"""Writes a dpkg status file of a minbase Debian root as debootstrap makes it
(--variant=minbase: the packages of priority required, the essential ones
and apt, with what they depend on), from the host's apt lists, so that apt
can be asked what installing a package there would bring in.

    minbase_status.py <status file>     (reads `apt-cache dumpavail`)
"""
import re
import subprocess
import sys


def stanzas(text):
    for block in text.split("\n\n"):
        fields = {}
        for line in block.splitlines():
            match = re.match(r"^([A-Za-z0-9-]+):\s?(.*)$", line)
            if match:
                fields[match.group(1)] = match.group(2)
        if "Package" in fields:
            yield block, fields


def dependencies(fields):
    """The first alternative of each Depends and Pre-Depends, as debootstrap picks."""
    for key in ("Pre-Depends", "Depends"):
        for clause in filter(None, (c.strip() for c in fields.get(key, "").split(","))):
            first = clause.split("|")[0].strip()
            yield re.split(r"[\s(:]", first, maxsplit=1)[0]


def main():
    avail = subprocess.run(["apt-cache", "dumpavail"], check=True, capture_output=True,
                           text=True).stdout
    packages = {}
    provides = {}
    for block, fields in stanzas(avail):
        packages.setdefault(fields["Package"], (block, fields))
        for provided in filter(None, (p.strip() for p in fields.get("Provides", "").split(","))):
            provides.setdefault(re.split(r"[\s(]", provided, maxsplit=1)[0], fields["Package"])
    wanted = [name for name, (_, fields) in packages.items()
              if fields.get("Priority") == "required" or fields.get("Essential") == "yes"]
    wanted.append("apt")
    chosen = set()
    while wanted:
        name = wanted.pop()
        name = name if name in packages else provides.get(name)
        if name is None or name in chosen:
            continue
        chosen.add(name)
        wanted.extend(dependencies(packages[name][1]))
    with open(sys.argv[1], "w") as out:
        for name in sorted(chosen):
            block = "\n".join(line for line in packages[name][0].splitlines()
                              if not line.startswith("Status:"))
            block = block.replace("\n", "\nStatus: install ok installed\n", 1)
            out.write(block + "\n\n")
    print(f"minbase: {len(chosen)} packages")


if __name__ == "__main__":
    main()
