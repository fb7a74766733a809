#!/usr/bin/env python3
"""Checks the package graph under src/ against the includes in the code.

Fails when a package includes a header of another package that its CMake DEPS do not name,
when DEPS name a package that is never included, when the packages depend on each other in a
cycle, or when net depends (directly or not) on anything above it.

usage: check_layering.py [--map] [source directory]   (--map prints every package's arrows)
"""
import os
import re
import sys

# What net may stand on: it is the lowest network layer, so configuration, syslog and the
# relay packages must never reach it.
BELOW_NET = {"tlsbase", "resolver", "errors", "textfmt", "logging"}

LIBRARY = re.compile(r"morvane_library\(\s*(\w+)([^)]*)\)", re.S)
PLAIN_LIBRARY = re.compile(r"add_library\(\s*morvane_(\w+)")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


class Package:
    def __init__(self, name, directory, deps):
        self.name = name
        self.directory = directory
        self.deps = deps
        self.includes = {}  # package name -> first "file: include" that shows the arrow


def find_packages(src):
    packages = {}
    for directory, _, files in sorted(os.walk(src)):
        if "CMakeLists.txt" not in files:
            continue
        with open(os.path.join(directory, "CMakeLists.txt")) as f:
            text = re.sub(r"#[^\n]*", "", f.read())
        match = LIBRARY.search(text)
        if match:
            words = match.group(2).split()
            deps = words[words.index("DEPS") + 1:] if "DEPS" in words else []
            name = match.group(1)
        else:
            plain = PLAIN_LIBRARY.search(text)
            if not plain:
                continue
            name, deps = plain.group(1), []
        packages[name] = Package(name, directory, {d[len("morvane_"):] for d in deps if d.startswith("morvane_")})
    return packages


def owner(packages, path):
    directory = os.path.dirname(path)
    for p in packages.values():
        if p.directory == directory:
            return p.name
    return None


def scan_includes(src, packages, problems):
    for p in packages.values():
        for name in sorted(os.listdir(p.directory)):
            if not name.endswith((".cpp", ".hpp")):
                continue
            path = os.path.join(p.directory, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for include in INCLUDE.findall(text):
                target = os.path.join(src, include)
                where = "%s: \"%s\"" % (os.path.relpath(path, os.path.dirname(src)), include)
                if not os.path.isfile(target):
                    problems.append("%s names no file under src/" % where)
                    continue
                other = owner(packages, target)
                if other is None:
                    problems.append("%s is in no package" % where)
                elif other != p.name:
                    p.includes.setdefault(other, where)


def check_declarations(packages, problems):
    for p in packages.values():
        for dep in sorted(p.deps - packages.keys() - {"asio"}):
            problems.append("package %s: DEPS name morvane_%s, which is no package" % (p.name, dep))
        for other, where in sorted(p.includes.items()):
            if other not in p.deps:
                problems.append("package %s: %s, but DEPS do not name morvane_%s" % (p.name, where, other))
        for dep in sorted((p.deps & packages.keys()) - p.includes.keys()):
            problems.append("package %s: DEPS name morvane_%s, which it never includes" % (p.name, dep))


def graph(packages):
    """Every arrow, declared or included."""
    return {name: sorted((p.deps | p.includes.keys()) & packages.keys()) for name, p in packages.items()}


def check_cycles(arrows, problems):
    state = {}
    path = []

    def visit(node):
        state[node] = "open"
        path.append(node)
        for nxt in arrows[node]:
            if state.get(nxt) == "open":
                cycle = path[path.index(nxt):] + [nxt]
                problems.append("cycle: " + " -> ".join(cycle))
            elif nxt not in state:
                visit(nxt)
        path.pop()
        state[node] = "done"

    for node in sorted(arrows):
        if node not in state:
            visit(node)


def reachable(arrows, start):
    seen, todo = set(), [start]
    while todo:
        for nxt in arrows[todo.pop()]:
            if nxt not in seen:
                seen.add(nxt)
                todo.append(nxt)
    return seen


def check_net(arrows, problems):
    if "net" not in arrows:
        problems.append("there is no package net")
        return
    for above in sorted(reachable(arrows, "net") - BELOW_NET):
        problems.append("net depends on %s, which is not below it (allowed: %s)"
                        % (above, ", ".join(sorted(BELOW_NET))))


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("-")]
    root = os.path.abspath(args[0] if args else os.path.join(os.path.dirname(__file__), ".."))
    src = os.path.join(root, "src")
    packages = find_packages(src)
    problems = []
    scan_includes(src, packages, problems)
    check_declarations(packages, problems)
    arrows = graph(packages)
    check_cycles(arrows, problems)
    check_net(arrows, problems)
    if "--map" in sys.argv:
        for name in sorted(arrows):
            print("%s -> %s" % (name, ", ".join(arrows[name]) or "(nothing)"))
    for problem in problems:
        print(problem)
    if problems:
        print("%d layering problems" % len(problems))
        return 1
    print("%d packages, no layering problems" % len(packages))
    return 0


if __name__ == "__main__":
    sys.exit(main())
