#!/usr/bin/python3
"""CMake's graph of targets, for the tests of the build's shape.

Run as a program, configures the source tree into a folder of its own with
--graphviz and leaves WORK_DIR/targets.dot for the tests that read it. The
folder's cache stays for the next run, which then skips the compiler and
package checks (a first configure takes about 15 s on a quiet machine, and
minutes on a loaded one).
Usage: target_graph.py SOURCE_DIR WORK_DIR [CMAKE]
"""
import pathlib
import re
import subprocess
import sys

NODE = re.compile(r'^\s*"(node\d+)"\s*\[\s*label\s*=\s*"([^"]*)"')
EDGE = re.compile(r'^\s*"(node\d+)"\s*->\s*"(node\d+)"')


def read_graph(dot):
    """Target names by node, and each node's direct links."""
    names, edges = {}, {}
    for line in pathlib.Path(dot).read_text().splitlines():
        if match := EDGE.match(line):
            edges.setdefault(match[1], set()).add(match[2])
        elif match := NODE.match(line):
            names[match[1]] = match[2]
    if not names:
        raise SystemExit(f"{dot}: no targets read")
    return names, edges


def main():
    source, work = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    cmake = sys.argv[3] if len(sys.argv) > 3 else "cmake"
    work.mkdir(parents=True, exist_ok=True)
    dot = work / "targets.dot"
    for old in work.glob("targets.dot*"):
        old.unlink()
    subprocess.run([cmake, "-S", source, "-B", work / "build", "-G", "Ninja", f"--graphviz={dot}"], check=True,
                   stdout=subprocess.DEVNULL)
    for per_target in work.glob("targets.dot.*"):
        per_target.unlink()
    names, edges = read_graph(dot)
    print(f"{dot}: {len(names)} targets, {sum(len(e) for e in edges.values())} links")
    return 0


if __name__ == "__main__":
    sys.exit(main())
