#!/usr/bin/python3
"""Fails when a platform/ library links anything of simmac/, directly or through another library.

platform/ is the ground floor: a program chooses its machine in main()
(simmac/select), so no platform library needs the simulated Mac or its
client. Reads the graph the configure step wrote (as
target_graph_has_no_cycle.py does); platform/'s libraries are the targets
named platform_*, simmac/'s those named simmac or simmac_*.
Usage: platform_links_no_simmac.py GRAPH_FILE
"""
import sys

import pathlib

from target_graph_has_no_cycle import read_graph


def is_simmac(name):
    return name == "simmac" or name.startswith("simmac_")


def path_to_simmac(start, edges):
    """The shortest chain of links from `start` to a simmac target, or None."""
    came_from, queue = {start: None}, [start]
    for node in queue:
        if node != start and is_simmac(node):
            chain = []
            while node is not None:
                chain.append(node)
                node = came_from[node]
            return list(reversed(chain))
        for successor in sorted(edges.get(node, ())):
            if successor not in came_from:
                came_from[successor] = node
                queue.append(successor)
    return None


def main():
    names, edges = read_graph(pathlib.Path(sys.argv[1]))
    platform = sorted(name for name in names if name.startswith("platform_"))
    if not platform:
        print("no platform_* targets in the graph")
        return 1
    failed = False
    for node in platform:
        if chain := path_to_simmac(node, edges):
            print("links simmac: " + " -> ".join(chain))
            failed = True
    print(f"{len(platform)} platform libraries, {'some' if failed else 'none'} linking simmac")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
