#!/usr/bin/python3
"""Fails when a product program carries the simulated Mac.

The product's programs talk to a machine over the bus: of simmac they may
carry the bus names, the client and the choice of machine, nothing else (the
model, its profile loader, its privileged services, the daemon).
Usage: no_model_in_product.py PROGRAM...
"""
import re
import subprocess
import sys

ALLOWED = ("simmac::client::", "simmac::bus::", "simmac::select::")
SIMMAC = re.compile(r"\bsimmac::")


def model_symbols(program):
    listing = subprocess.run(["nm", "-C", "--defined-only", program], check=True, capture_output=True,
                             text=True).stdout
    found = []
    for line in listing.splitlines():
        name = line.split(" ", 2)[-1]
        starts = [match.start() for match in SIMMAC.finditer(name)]
        if any(not any(name.startswith(allowed, start) for allowed in ALLOWED) for start in starts):
            found.append(name)
    return found


def main():
    failed = False
    for program in sys.argv[1:]:
        found = model_symbols(program)
        print(f"{program}: {len(found)} symbols of the simulated Mac")
        for name in found[:20]:
            print("  " + name)
        failed = failed or bool(found)
    return 1 if failed or len(sys.argv) < 2 else 0


if __name__ == "__main__":
    sys.exit(main())
