#!/usr/bin/env python3
"""The layering check on small trees of its own: it passes a sound layout
and names each fault it must refuse."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tools', 'layering_check.py')


def tree(files, fixture=None):
    """A temporary tree: a copy of `fixture` when given, with `files` written
    over it (None removes a file)."""
    root = tempfile.mkdtemp(prefix='layering-')
    if fixture is not None:
        shutil.copytree(fixture, root, dirs_exist_ok=True)
    for path, text in files.items():
        full = os.path.join(root, path)
        if text is None:
            os.remove(full)
            continue
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, 'w', encoding='utf-8') as f:
            f.write(text)
    return root


def run(root, check=CHECK):
    done = subprocess.run([sys.executable, check, '--root', root], capture_output=True, text=True)
    return done.returncode, done.stderr


SOUND = {
    'src/low/CMakeLists.txt': 'mvd_library(mvd_low)\n',
    'src/low/low.hpp': '#pragma once\n',
    'src/group/CMakeLists.txt': 'mvd_add_subfolders()\n',
    'src/group/high/CMakeLists.txt': '# links the lower one\nmvd_library(mvd_group_high DEPS mvd_low\n            Threads::Threads)\n',
    'src/group/high/high.hpp': '#pragma once\n#include "low/low.hpp"\n',
    'src/group/high/high.cpp': '#include "group/high/high.hpp"\n#include <vector>\n',
}


class LayeringCheck(unittest.TestCase):
    def test_a_sound_tree_passes(self):
        code, err = run(tree(SOUND))
        self.assertEqual(code, 0, err)

    def test_faults_are_named(self):
        cases = [
            ('an include of a higher library',
             {'src/low/low.cpp': '#include "group/high/high.hpp"\n'},
             ['src/low/low.cpp: includes "group/high/high.hpp" of mvd_group_high, which mvd_low does not link']),
            ('a cycle through the link lines',
             {'src/low/CMakeLists.txt': 'mvd_library(mvd_low DEPS mvd_group_high)\n',
              'src/low/low.cpp': '#include "group/high/high.hpp"\n'},
             ['link cycle: mvd_group_high -> mvd_low -> mvd_group_high']),
            ('a link without an include',
             {'src/group/high/high.hpp': '#pragma once\n'},
             ['mvd_group_high links mvd_low but includes none of its headers']),
            ('a link added by target_link_libraries',
             {'src/low/CMakeLists.txt': 'mvd_library(mvd_low)\ntarget_link_libraries(mvd_low PUBLIC mvd_group_high)\n'},
             ['mvd_low links mvd_group_high but includes none of its headers',
              'link cycle: mvd_group_high -> mvd_low -> mvd_group_high']),
            ('a locale-dependent number read',
             {'src/low/low.cpp': 'double f(const char* s) { return std::strtod(s, nullptr); }\n'},
             ['src/low/low.cpp:1: a number read or written through the locale']),
            ('a locale-dependent number written',
             {'src/low/low.cpp': 'void f(char* t, double v) { snprintf(t, 8, "%.1f", v); }\n'},
             ['src/low/low.cpp:1: a number read or written through the locale']),
            ('a header that is not there',
             {'src/low/low.cpp': '#include "low/gone.hpp"\n'},
             ['src/low/low.cpp: includes "low/gone.hpp", which is not under src/']),
        ]
        for title, change, messages in cases:
            with self.subTest(title):
                code, err = run(tree({**SOUND, **change}))
                self.assertEqual(code, 1, err)
                for message in messages:
                    self.assertIn('layering: ' + message, err)

    def test_a_commented_include_counts_for_nothing(self):
        code, err = run(tree({**SOUND, 'src/low/low.cpp': '// #include "group/high/high.hpp" strtod(\n/* #include "x/y.hpp" */\nconst char* u = "%2e%2E";\n'}))
        self.assertEqual(code, 0, err)


if __name__ == '__main__':
    unittest.main()
