#!/usr/bin/env python3
"""Checks the library layering of src/.

Each folder whose CMakeLists.txt calls mvd_library(<name> ...) is one leaf
library; a source file belongs to the deepest such folder above it. The check
fails when
  - a file includes a header of a library that its own library does not link
    directly (DEPS of mvd_library or target_link_libraries),
  - a library links an mvd_ library that none of its files includes,
  - the link graph has a cycle (a lower library reaching up),
  - a file includes a header that does not exist under src/,
  - a file reads or writes a floating-point number through the C library's
    locale (strtod and its kin, atof, std::stod, a printf-style float
    conversion): GTK sets the user's locale, under which "0.7" reads as 0.

  tools/layering_check.py [--root DIR] [--print-deps]
"""
import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
LIBRARY = re.compile(r'\bmvd_library\(\s*(mvd_\w+)((?:[^()]|\([^()]*\))*)\)', re.S)
LINK = re.compile(r'\btarget_link_libraries\(\s*(mvd_\w+)((?:[^()]|\([^()]*\))*)\)', re.S)
MVD_NAME = re.compile(r'\bmvd_\w+')
LOCALE_READ = re.compile(r'\b(?:std::)?(?:strtod|strtof|strtold|atof|stod|stof|stold)\s*\(')
PRINTF_FLOAT = re.compile(r'\bv?[sf]?n?printf\s*\(.*"[^"]*%[-+ #0-9.*]*[lL]?[fFeEgGaA]')


def strip_comments(text):
    text = re.sub(r'/\*.*?\*/', lambda m: '\n' * m.group(0).count('\n'), text, flags=re.S)
    return re.sub(r'//[^\n]*', '', text)


def cmake_code(text):
    return '\n'.join(line.split('#', 1)[0] for line in text.splitlines())


def read_libraries(src):
    folders = {}  # folder (relative to src) -> library name
    links = {}  # library -> set of mvd_ libraries linked
    for dirpath, _, files in os.walk(src):
        if 'CMakeLists.txt' not in files:
            continue
        text = cmake_code(open(os.path.join(dirpath, 'CMakeLists.txt'), encoding='utf-8').read())
        folder = os.path.relpath(dirpath, src)
        for match in LIBRARY.finditer(text):
            name = match.group(1)
            folders[folder] = name
            links.setdefault(name, set()).update(MVD_NAME.findall(match.group(2)))
        for match in LINK.finditer(text):
            links.setdefault(match.group(1), set()).update(MVD_NAME.findall(match.group(2)))
    for name in links:
        links[name].discard(name)
    return folders, links


def library_of(path, folders):
    folder = os.path.dirname(path)
    while True:
        if folder in folders:
            return folders[folder]
        if folder in ('', '.'):
            return None
        folder = os.path.dirname(folder)


def find_cycle(graph):
    state = {}
    stack = []

    def visit(node):
        state[node] = 1
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == 1:
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = 2
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--root', default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument('--print-deps', action='store_true', help='print the libraries each library includes')
    args = parser.parse_args()
    src = os.path.join(args.root, 'src')
    folders, links = read_libraries(src)
    known = set(folders.values())
    errors = []
    included = {name: set() for name in known}
    for dirpath, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith(('.cpp', '.hpp', '.h', '.cc')):
                continue
            path = os.path.relpath(os.path.join(dirpath, name), src)
            owner = library_of(path, folders)
            text = open(os.path.join(src, path), encoding='utf-8').read()
            code = strip_comments(text)
            for line_no, line in enumerate(code.splitlines(), 1):
                if LOCALE_READ.search(line) or PRINTF_FLOAT.search(line):
                    errors.append(f'src/{path}:{line_no}: a number read or written through the locale: {line.strip()}')
            if owner is None:
                continue
            for header in INCLUDE.findall(code):
                if not os.path.exists(os.path.join(src, header)):
                    # Generated headers live in the build folder.
                    if not header.startswith('config/build_settings'):
                        errors.append(f'src/{path}: includes "{header}", which is not under src/')
                    continue
                target = library_of(header, folders)
                if target is None or target == owner:
                    continue
                included[owner].add(target)
                if target not in links.get(owner, set()):
                    errors.append(f'src/{path}: includes "{header}" of {target}, which {owner} does not link')
    if args.print_deps:
        for name in sorted(included):
            print(name, ' '.join(sorted(included[name])))
        return 0
    for name in sorted(known):
        for linked in sorted(links.get(name, set()) & known - included[name]):
            errors.append(f'{name} links {linked} but includes none of its headers')
    graph = {name: links.get(name, set()) & known for name in known}
    cycle = find_cycle(graph)
    if cycle:
        errors.append('link cycle: ' + ' -> '.join(cycle))
    for error in errors:
        print('layering: ' + error, file=sys.stderr)
    if errors:
        return 1
    print(f'layering: {len(known)} libraries, no cycle, every include linked')
    return 0


if __name__ == '__main__':
    sys.exit(main())
