#!/usr/bin/env python3
"""The page's area check on the fixture tree beside this file: the tree as
it is passes, and each fault added to a copy of it is refused by name."""
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, HERE)
from layering_check_test import run, tree  # noqa: E402

CHECK = os.path.join(HERE, '..', '..', 'tools', 'page_layering_check.py')
FIXTURE = os.path.join(HERE, 'page_layering_fixture')

LOW_HEADER = '// Area: the lower area of the fixture page.\n// May import: shell/.\n'
HIGH_HEADER = '// Area: the higher area of the fixture page.\n// May import: shell/, low/.\n'
NOT_NAMED = 'web/src/low/low.ts: imports "../high/high" of high/, which the low/ header (web/src/low/low.ts) does not name'


def page_tree(changes):
    return tree(changes, FIXTURE)


def run_page(root):
    return run(root, CHECK)


def low_with(line):
    return {'web/src/low/low.ts': LOW_HEADER + line + '\nexport const lowWord = "low";\n'}


class PageLayeringCheck(unittest.TestCase):
    def test_the_fixture_passes(self):
        code, err = run_page(page_tree({}))
        self.assertEqual(code, 0, err)

    def test_what_is_not_an_import_passes(self):
        for name, line in [
            ('a commented import', '// import { highWord } from "../high/high";'),
            ('a commented dynamic import', ' * then import("../high/high") when needed'),
            ('a style sheet outside the source', 'import "../../styles/page.css";'),
            ('a package', 'import MarkdownIt from "markdown-it";'),
        ]:
            with self.subTest(name):
                code, err = run_page(page_tree(low_with(line)))
                self.assertEqual(code, 0, err)

    def test_each_import_form_of_an_unnamed_area_is_refused(self):
        for name, line in [
            ('a named import', 'import { highWord } from "../high/high";'),
            ('a type import', 'import type { Word } from "../high/high";'),
            ('an import over several lines', 'import {\n  highWord,\n  type Word,\n} from "../high/high";'),
            ('a bare import', 'import "../high/high";'),
            ('a re-export', 'export { highWord } from "../high/high";'),
            ('a dynamic import', 'export const later = () => import("../high/high");'),
        ]:
            with self.subTest(name):
                code, err = run_page(page_tree(low_with(line)))
                self.assertEqual(code, 1, err)
                self.assertIn('page layering: ' + NOT_NAMED, err.splitlines())

    def test_faults_are_named(self):
        cases = [
            ('a module of a subfolder importing an unnamed area',
             {'web/src/low/parts/part.ts': 'import { highWord } from "../../high/high";\n'},
             ['web/src/low/parts/part.ts: imports "../../high/high" of high/, which the low/ header '
              '(web/src/low/low.ts) does not name']),
            ('shell/ importing an area',
             {'web/src/shell/words.ts': 'import { lowWord } from "../low/low";\nexport const word = lowWord;\n'},
             ['web/src/shell/words.ts: imports "../low/low" of low/, but shell/ imports no area']),
            ('an area importing start/',
             {'web/src/high/helper.ts': 'import { start } from "../start/start";\nexport const helper = start;\n'},
             ['web/src/high/helper.ts: imports "../start/start" of start/, which only main.ts may import']),
            ('a header naming start/',
             {'web/src/high/high.ts': '// Area: the higher area of the fixture page.\n'
                                      '// May import: shell/, low/, start/.\n'
                                      'import { lowWord } from "../low/low";\nimport { start } from "../start/start";\n'
                                      'export const highWord = lowWord + start;\n'},
             ['web/src/high/high.ts: the header names start/, which only main.ts may import',
              'web/src/high/high.ts: imports "../start/start" of start/, which only main.ts may import']),
            ('a cycle between two areas that name each other',
             {'web/src/low/low.ts': '// Area: the lower area of the fixture page.\n// May import: shell/, high/.\n'
                                    'import type { Word } from "../high/high";\nexport const lowWord = "low";\n'},
             ['area cycle: high/ -> low/ -> high/']),
            ('a header naming an area nothing imports',
             {'web/src/low/low.ts': '// Area: the lower area of the fixture page.\n// May import: shell/, high/.\n'
                                    'export const lowWord = "low";\n'},
             ['web/src/low/low.ts: the header names high/, but no module of low/ imports it']),
            ('a header naming no area',
             {'web/src/high/high.ts': HIGH_HEADER.replace('low/', 'lower/') + 'export const highWord = "";\n'},
             ['web/src/high/high.ts: the header names lower/, which is not an area']),
            ('an area without a header',
             {'web/src/low/low.ts': 'export const lowWord = "low";\n'},
             ['web/src/low/: no module opens with the area header '
              '("// Area: <what it owns>." then "// May import: shell/[, <area>/ ...].")']),
            ('two headers in one area',
             {'web/src/high/helper.ts': HIGH_HEADER + 'export const helper = "";\n'},
             ['web/src/high/: two modules open with the area header: high/helper.ts and high/high.ts']),
            ('a header out of the fixed form',
             {'web/src/low/low.ts': '// Area: the lower area of the fixture page.\n// May import: shell\n'
                                    'export const lowWord = "low";\n'},
             ['web/src/low/low.ts: malformed area header: its second line is not "// May import: nothing." '
              'or "// May import: shell/[, <area>/ ...]."']),
            ('a header that leaves shell/ out',
             {'web/src/high/high.ts': '// Area: the higher area.\n// May import: low/.\n'
                                      'import { lowWord } from "../low/low";\nexport const highWord = lowWord;\n'},
             ['web/src/high/high.ts: the header names shell/ first ("// May import: shell/[, <area>/ ...].")']),
            ('a module at the top beside main.ts',
             {'web/src/loose.ts': 'export const loose = 1;\n'},
             ['web/src/loose.ts: only main.ts lies outside an area folder']),
            ('an import of a missing module',
             {'web/src/high/helper.ts': 'import { gone } from "./gone";\nexport const helper = gone;\n'},
             ['web/src/high/helper.ts: imports "./gone", which names no file']),
        ]
        for name, changes, expected in cases:
            with self.subTest(name):
                code, err = run_page(page_tree(changes))
                self.assertEqual(code, 1, err)
                lines = err.splitlines()
                for message in expected:
                    self.assertIn('page layering: ' + message, lines)


if __name__ == '__main__':
    unittest.main()
