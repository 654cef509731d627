#!/usr/bin/env python3
"""Fails when the files of a source directory depend on each other in a circle.

  check_no_file_circles.py ARCHIVE DIR...

A file is its .h and .cpp together. One depends on another when it includes the other's header or
calls what the other's object defines: the calls are read from the static ARCHIVE (nm -A), so a
call reached through a header of declarations defined elsewhere counts as well. Each DIR is
checked on its own, among its own files."""
import os
import re
import subprocess
import sys
from collections import defaultdict


def members(archive):
    """The archive's symbols by member: (defined, undefined), strong definitions only."""
    out = subprocess.run(['nm', '-A', archive], capture_output=True, text=True, check=True).stdout
    defined, undefined = defaultdict(set), defaultdict(set)
    for line in out.splitlines():
        m = re.match(r'^.+:([^:/]+\.o):[0-9a-fA-F]*\s+(\S)\s+(\S+)$', line)
        if not m:
            continue
        member, kind, sym = m.groups()
        if kind in 'TDBR':
            defined[member].add(sym)
        elif kind == 'U':
            undefined[member].add(sym)
    return defined, undefined


def graph(archive_syms, directory):
    defined, undefined = archive_syms
    files = {}
    for name in sorted(os.listdir(directory)):
        stem, ext = os.path.splitext(name)
        if ext in ('.h', '.cpp', '.c'):
            files.setdefault(stem, []).append(os.path.join(directory, name))
    edges = defaultdict(set)
    header_of = {os.path.basename(p): stem for stem, ps in files.items() for p in ps}
    for stem, paths in files.items():
        for path in paths:
            with open(path, encoding='utf-8') as f:
                for inc in re.findall(r'^\s*#\s*include\s+"([^"]+)"', f.read(), re.M):
                    other = header_of.get(os.path.basename(inc))
                    if other and other != stem and directory.rstrip('/').endswith(os.path.dirname(inc)):
                        edges[stem].add(other)
    home = {}
    found = 0
    for stem in files:
        for member in (stem + '.cpp.o', stem + '.c.o', stem + '.o'):
            if member in defined or member in undefined:
                found += 1
                for sym in defined[member]:
                    home[sym] = stem
    if not found:
        sys.exit(f'check_no_file_circles: no object of {directory} in the archive')
    for stem in files:
        for member in (stem + '.cpp.o', stem + '.c.o', stem + '.o'):
            for sym in undefined.get(member, ()):
                other = home.get(sym)
                if other and other != stem:
                    edges[stem].add(other)
    return sorted(files), edges


def circle(nodes, edges):
    """One circle as a list of files, or None."""
    state = {}
    path = []

    def visit(v):
        state[v] = 'open'
        path.append(v)
        for w in sorted(edges[v]):
            if state.get(w) == 'open':
                return path[path.index(w):] + [w]
            if w not in state:
                found = visit(w)
                if found:
                    return found
        state[v] = 'done'
        path.pop()
        return None

    for v in nodes:
        if v not in state:
            found = visit(v)
            if found:
                return found
    return None


def main():
    if len(sys.argv) < 3:
        sys.exit('usage: check_no_file_circles.py ARCHIVE DIR...')
    syms = members(sys.argv[1])
    bad = False
    for directory in sys.argv[2:]:
        found = circle(*graph(syms, directory))
        if found:
            print(f'{directory}: files depend on each other in a circle: ' + ' -> '.join(found))
            bad = True
        else:
            print(f'{directory}: no circle')
    sys.exit(1 if bad else 0)


main()
