#!/usr/bin/python3
"""Fails when CMake's graph of targets has a cycle (libraries that link each other).

Looks for strongly connected components of more than one target in the graph
that target_graph.py wrote. (A program whose post-build steps name its own
file shows an edge to itself there; that is no cycle of libraries.)
Usage: target_graph_has_no_cycle.py TARGETS_DOT
"""
import sys

from target_graph import read_graph


def cycles(nodes, edges):
    """Tarjan's strongly connected components, without recursion."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    for root in nodes:
        if root in index:
            continue
        work = [(root, iter(sorted(edges.get(root, ()))))]
        index[root] = low[root] = len(index)
        stack.append(root)
        on_stack.add(root)
        while work:
            node, successors = work[-1]
            for successor in successors:
                if successor not in index:
                    index[successor] = low[successor] = len(index)
                    stack.append(successor)
                    on_stack.add(successor)
                    work.append((successor, iter(sorted(edges.get(successor, ())))))
                    break
                if successor in on_stack:
                    low[node] = min(low[node], index[successor])
            else:
                work.pop()
                if work:
                    low[work[-1][0]] = min(low[work[-1][0]], low[node])
                if low[node] == index[node]:
                    component = []
                    while True:
                        member = stack.pop()
                        on_stack.discard(member)
                        component.append(member)
                        if member == node:
                            break
                    if len(component) > 1:
                        found.append(component)
    return found


def main():
    names, edges = read_graph(sys.argv[1])
    found = cycles(sorted(names), edges)
    for component in found:
        print("cycle: " + " <-> ".join(sorted(names[node] for node in component)))
    print(f"{len(names)} targets, {sum(len(e) for e in edges.values())} links, {len(found)} cycles")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
