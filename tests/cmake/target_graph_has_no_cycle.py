#!/usr/bin/python3
"""Fails when the graph of the project's targets has a cycle (libraries that link each other).

Reads the list the configure step wrote (cmake/KalventoTargetGraph.cmake: a
target, its type and what it links, one a line) and looks for strongly
connected components of more than one target. Links to targets the project
does not define (Qt, GoogleTest, plain libraries) cannot close a loop and are
left out; so is a target's link to itself.
Usage: target_graph_has_no_cycle.py GRAPH_FILE
"""
import pathlib
import re
import sys

# $<LINK_ONLY:x>, $<$<CONFIG:Debug>:x>, $<TARGET_NAME:x>: the target is what
# the innermost expression yields.
GENEX = re.compile(r"\$<(?:[^<>:]*:)?([^<>]*)>")


def linked_names(links):
    """The names in a LINK_LIBRARIES list, generator expressions unwrapped."""
    for item in links.split(";"):
        while True:
            unwrapped = GENEX.sub(lambda m: m[1], item)
            if unwrapped == item:
                break
            item = unwrapped
        # "::@(directory)" and "::@" mark links made from another directory.
        if item and not item.startswith("::@"):
            yield item


def read_graph(path):
    rows = [line.split("\t", 2) for line in path.read_text().splitlines() if line]
    names = {row[0] for row in rows if len(row) == 3}
    edges = {}
    for target, _type, links in (row for row in rows if len(row) == 3):
        for name in linked_names(links):
            if name in names and name != target:
                edges.setdefault(target, set()).add(name)
    return names, edges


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
    graph = pathlib.Path(sys.argv[1])
    names, edges = read_graph(graph)
    if not names:
        print(f"{graph}: no targets read")
        return 1
    found = cycles(sorted(names), edges)
    for component in found:
        print("cycle: " + " <-> ".join(sorted(component)))
    print(f"{len(names)} targets, {sum(len(e) for e in edges.values())} links, {len(found)} cycles")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
