#!/usr/bin/env python3
"""Checks that the include graph of Bridge/src has no circle and points down only.

    scripts/check-includes.py [source-root]      (default: Bridge/src of this repository)

Reads the `#include "..."` lines of every .h and .cpp, resolved as the compiler resolves
them (the including file's folder, then the source root, then dds/). A unit is a header
and the source of the same name; the check fails (exit status 1, one line per problem)
  - on a circle of includes between units (a header and its own source aside), and
  - on an include from a folder into one that LAYERS does not put below it.
Includes that resolve to no file of the tree (system and library headers) are left out.
"""

import os
import sys

# Top to bottom: a folder includes its own files and those of the folders below it.
LAYERS = [
    "app",  # the process: entry point, command line, configuration check, status
    "engine",  # the workers, their exchange loops and what every worker shares
    "devices",  # the hardware behind one exchange: UDP and serial devices
    "recording",  # the traffic recorder and its dump file
    "base",  # what several layers use: JSON helpers, clock, configuration problems, the log
]
# Beside the layers: the DDS layer, used by the folders named first; it uses only the
# folders named second (the log).
BESIDE = {
    "dds": ({"app", "engine"}, {"base"}),
}
# Where a quoted include is looked for after the including file's own folder.
SEARCH = ["", "dds"]
EXTENSIONS = (".h", ".cpp")


def may_include(source, target):
    if source == target:
        return True
    if target in BESIDE:
        return source in BESIDE[target][0]
    if source in BESIDE:
        return target in BESIDE[source][1]
    return LAYERS.index(target) > LAYERS.index(source)


def read_includes(root, path):
    """The files of the tree that `path` (relative to root) includes, with line numbers."""
    found = []
    here = os.path.dirname(path)
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as text:
        for number, line in enumerate(text, 1):
            stripped = line.strip()
            if not stripped.startswith("#"):
                continue
            words = stripped[1:].strip()
            if not words.startswith("include") or '"' not in words:
                continue
            name = words.split('"')[1]
            for base in [here] + SEARCH:
                candidate = os.path.normpath(os.path.join(base, name))
                if os.path.isfile(os.path.join(root, candidate)):
                    found.append((candidate, number))
                    break
    return found


def unit_of(path):
    return os.path.splitext(path)[0]


def folder_of(path):
    parts = path.split(os.sep)
    return parts[0] if len(parts) > 1 else ""


def circles(graph):
    """The strongly connected components of more than one unit (Tarjan, iterative)."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = 0
    for start in sorted(graph):
        if start in index:
            continue
        work = [(start, iter(sorted(graph[start])))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, successors = work[-1]
            advanced = False
            for successor in successors:
                if successor not in index:
                    index[successor] = low[successor] = counter
                    counter += 1
                    stack.append(successor)
                    on_stack.add(successor)
                    work.append((successor, iter(sorted(graph.get(successor, ())))))
                    advanced = True
                    break
                if successor in on_stack:
                    low[node] = min(low[node], index[successor])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1:
                    found.append(sorted(component))
    return found


def one_cycle(graph, component):
    """A shortest closed path through the component's first unit, for the message."""
    members = set(component)
    start = component[0]
    paths = {start: [start]}
    queue = [start]
    while queue:
        node = queue.pop(0)
        for successor in sorted(graph.get(node, ())):
            if successor == start:
                return paths[node] + [start]
            if successor in members and successor not in paths:
                paths[successor] = paths[node] + [successor]
                queue.append(successor)
    return component


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "Bridge", "src")
    known = set(LAYERS) | set(BESIDE)
    problems = []
    files = []
    for folder, _, names in os.walk(root):
        for name in names:
            if name.endswith(EXTENSIONS):
                files.append(os.path.relpath(os.path.join(folder, name), root))
    graph = {}
    count = 0
    for path in sorted(files):
        source = folder_of(path)
        if source not in known:
            problems.append(f"{path}: in no folder of the layer table")
            continue
        graph.setdefault(unit_of(path), set())
        for target_path, line in read_includes(root, path):
            count += 1
            target = folder_of(target_path)
            if target in known and not may_include(source, target):
                problems.append(f"{path}:{line}: includes {target_path}: {source}/ may not include {target}/")
            if unit_of(target_path) != unit_of(path):
                graph[unit_of(path)].add(unit_of(target_path))
    for component in circles(graph):
        problems.append(f"include circle through {len(component)} units ({', '.join(component)}), "
                        "as " + " -> ".join(one_cycle(graph, component)))
    for problem in problems:
        print(problem)
    if problems:
        print(f"include check: {len(problems)} problem(s)")
        return 1
    print(f"include check: {len(files)} files, {count} includes; no circle, every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
