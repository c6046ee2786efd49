#!/usr/bin/env python3
"""Checks the area layering of the page's code, web/src/.

Each folder of web/src/ is one area; main.ts alone lies outside them. One
module of each area (its main module) opens with the area header, two lines
in this fixed form:

  // Area: <what the area owns>.
  // May import: shell/, <area>/, <area>/.

shell/ itself imports no area and says so:

  // May import: nothing.

Every other area names shell/ first, then the areas it uses. The check
fails when
  - a file other than main.ts lies at the top of web/src/,
  - an area has no header, or more than one module opens with one, or a
    header is not in the fixed form,
  - a module imports from another area that its area's header does not
    name (shell/ is always allowed, except to shell/ itself),
  - a module imports start/ (only main.ts, the page's entry, may), or the
    entry itself,
  - a header names an area that does not exist, or that none of its
    modules imports,
  - the areas named by the headers form a cycle,
  - a relative import names no file.

Imports are the specifiers of import/export ... from, bare import, and
import(); those leaving web/src/ (styles, the native catalog) and package
names are not the check's business.

  tools/page_layering_check.py [--root DIR] [--print-deps]
"""
import argparse
import os
import re
import sys

sys.dont_write_bytecode = True  # the import below leaves no cache in tools/
from layering_check import find_cycle  # noqa: E402

SOURCE_EXTS = ('.ts', '.js', '.mjs')
RESOLVE_EXTS = ('', '.ts', '.d.ts', '.js', '.mjs', '.json', '/index.ts')
ENTRY = 'main.ts'
START = 'start'
SHELL = 'shell'
AREA_LINE = re.compile(r'// Area: \S.*\.$')
MAY_LINE = re.compile(r'// May import: (nothing|[a-z0-9-]+/(?:, [a-z0-9-]+/)*)\.$')
IMPORTS = [
    re.compile(r'^[ \t]*import\s+(?:type\s+)?[^\'";]*?\bfrom\s*([\'"])(.+?)\1', re.M),
    re.compile(r'^[ \t]*export\s+(?:type\s+)?(?:\*(?:\s+as\s+\w+)?|\{[^}]*\})\s*from\s*([\'"])(.+?)\1', re.M),
    re.compile(r'^[ \t]*import\s*([\'"])(.+?)\1', re.M),
    re.compile(r'\bimport\(\s*([\'"])(.+?)\1\s*\)'),
]


def imports_of(text):
    found = []
    for pattern in IMPORTS:
        for match in pattern.finditer(text):
            line_start = text.rfind('\n', 0, match.start()) + 1
            before = text[line_start:match.start()].lstrip()
            if before.startswith(('//', '*', '/*')):
                continue
            found.append((match.start(), match.group(2)))
    return [spec for _, spec in sorted(found)]


def resolve(web, src_dir, spec):
    """The target of a specifier relative to web/src/ ('' when it leaves
    web/src/), or None when it names no file."""
    path = spec.split('?', 1)[0]
    if path.startswith('/'):
        full = os.path.normpath(os.path.join(web, path.lstrip('/')))
    else:
        full = os.path.normpath(os.path.join(src_dir, path))
    rel = os.path.relpath(full, os.path.join(web, 'src'))
    if rel == '..' or rel.startswith('..' + os.sep):
        return ''
    for ext in RESOLVE_EXTS:
        if os.path.isfile(full + ext):
            return rel + ext
    return None


def read_header(path):
    """(area text, named areas) when the file opens with the header; None
    when it does not; a string naming the fault when it is malformed."""
    with open(path, encoding='utf-8') as f:
        lines = [f.readline().rstrip('\n') for _ in range(2)]
    if not lines[0].startswith('// Area:') and not lines[1].startswith('// May import:'):
        return None
    if not AREA_LINE.fullmatch(lines[0]):
        return 'its first line is not "// Area: <what it owns>."'
    match = MAY_LINE.fullmatch(lines[1])
    if not match:
        return 'its second line is not "// May import: nothing." or "// May import: shell/[, <area>/ ...]."'
    named = [] if match.group(1) == 'nothing' else [a.rstrip('/') for a in match.group(1).split(', ')]
    return lines[0], named


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--root', default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument('--print-deps', action='store_true', help='print the areas each area imports')
    args = parser.parse_args()
    web = os.path.join(args.root, 'web')
    src = os.path.join(web, 'src')
    errors = []
    areas = sorted(d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d)))
    for name in sorted(os.listdir(src)):
        if os.path.isfile(os.path.join(src, name)) and name != ENTRY:
            errors.append(f'web/src/{name}: only {ENTRY} lies outside an area folder')

    headers = {}  # area -> (main module, named areas)
    modules = {area: [] for area in areas}
    for area in areas:
        for dirpath, _, files in os.walk(os.path.join(src, area)):
            for name in sorted(files):
                if not name.endswith(SOURCE_EXTS):
                    continue
                rel = os.path.relpath(os.path.join(dirpath, name), src)
                modules[area].append(rel)
                header = read_header(os.path.join(src, rel))
                if header is None:
                    continue
                if isinstance(header, str):
                    errors.append(f'web/src/{rel}: malformed area header: {header}')
                    continue
                if area in headers:
                    errors.append(f'web/src/{area}/: two modules open with the area header: '
                                  f'{headers[area][0]} and {rel}')
                    continue
                headers[area] = (rel, header[1])

    allowed = {}
    for area in areas:
        if area not in headers:
            errors.append(f'web/src/{area}/: no module opens with the area header '
                          '("// Area: <what it owns>." then "// May import: shell/[, <area>/ ...].")')
            allowed[area] = set()
            continue
        main_module, named = headers[area]
        if area == SHELL and named:
            errors.append(f'web/src/{main_module}: shell/ imports no area; its header says "// May import: nothing."')
        elif area != SHELL and (not named or named[0] != SHELL):
            errors.append(f'web/src/{main_module}: the header names shell/ first ("// May import: shell/[, <area>/ ...].")')
        for other in named:
            if other not in areas:
                errors.append(f'web/src/{main_module}: the header names {other}/, which is not an area')
            elif other == area:
                errors.append(f'web/src/{main_module}: the header names its own area')
            elif other == START:
                errors.append(f'web/src/{main_module}: the header names start/, which only {ENTRY} may import')
        allowed[area] = set(named) - {area}

    used = {area: set() for area in areas}
    sources = [(ENTRY, None)] if os.path.isfile(os.path.join(src, ENTRY)) else []
    sources += [(rel, area) for area in areas for rel in modules[area]]
    for rel, area in sources:
        with open(os.path.join(src, rel), encoding='utf-8') as f:
            text = f.read()
        for spec in imports_of(text):
            if not spec.startswith(('.', '/')):
                continue
            target = resolve(web, os.path.dirname(os.path.join(src, rel)), spec)
            if target is None:
                errors.append(f'web/src/{rel}: imports "{spec}", which names no file')
                continue
            if target == '':
                continue
            parts = target.split(os.sep)
            if len(parts) == 1:
                errors.append(f'web/src/{rel}: imports "{spec}", the page\'s entry')
                continue
            other = parts[0]
            if area is None or other == area:
                continue
            used[area].add(other)
            if other == START:
                errors.append(f'web/src/{rel}: imports "{spec}" of start/, which only {ENTRY} may import')
            elif area == SHELL:
                errors.append(f'web/src/{rel}: imports "{spec}" of {other}/, but shell/ imports no area')
            elif other != SHELL and other not in allowed[area]:
                errors.append(f'web/src/{rel}: imports "{spec}" of {other}/, '
                              f'which the {area}/ header (web/src/{headers[area][0] if area in headers else area + "/"}) '
                              'does not name')

    if args.print_deps:
        for area in areas:
            print(area, ' '.join(sorted(used[area])))
        return 0
    for area in areas:
        if area in headers:
            for other in sorted(allowed[area] - used[area] - {SHELL}):
                if other in areas:
                    errors.append(f'web/src/{headers[area][0]}: the header names {other}/, '
                                  f'but no module of {area}/ imports it')
    cycle = find_cycle({area: allowed[area] & set(areas) for area in areas})
    if cycle:
        errors.append('area cycle: ' + ' -> '.join(a + '/' for a in cycle))
    for error in errors:
        print('page layering: ' + error, file=sys.stderr)
    if errors:
        return 1
    print(f'page layering: {len(areas)} areas, no cycle, every import named by its area header')
    return 0


if __name__ == '__main__':
    sys.exit(main())
