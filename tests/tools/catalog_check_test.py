#!/usr/bin/env python3
"""The catalog check on catalogs of its own: it passes the required texts and
names each key that strays from them."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tools')
CHECK = os.path.join(TOOLS, 'catalog_check.py')
sys.path.insert(0, TOOLS)
from catalog_check import REWORDED  # noqa: E402

REQUIRED = {'a.title': 'Internet', 'a.quote': 'Ouvrir l\'aperçu', 'a.dots': 'Démarrage...'}
SOUND = {**REQUIRED, 'a.free': 'Texte libre', **{k: t for k, (t, _) in REWORDED.items()}}


def run(catalog_text):
    folder = tempfile.mkdtemp(prefix='catalog-')
    catalog = os.path.join(folder, 'messages.json')
    required = os.path.join(folder, 'required.json')
    with open(catalog, 'w', encoding='utf-8') as f:
        f.write(catalog_text)
    with open(required, 'w', encoding='utf-8') as f:
        json.dump(REQUIRED, f, ensure_ascii=False)
    done = subprocess.run([sys.executable, CHECK, '--catalog', catalog, '--required', required],
                          capture_output=True, text=True)
    return done.returncode, done.stderr


class CatalogCheck(unittest.TestCase):
    def test_the_required_texts_pass(self):
        code, err = run(json.dumps(SOUND, ensure_ascii=False))
        self.assertEqual(code, 0, err)

    def test_each_stray_is_named(self):
        reworded = next(iter(REWORDED))
        cases = [
            ('another wording', {**SOUND, 'a.title': 'Accès Internet'},
             'catalog: a.title: holds "Accès Internet", want "Internet"'),
            ('a typographic apostrophe for a plain one', {**SOUND, 'a.quote': 'Ouvrir l’aperçu'},
             'catalog: a.quote: holds "Ouvrir l’aperçu", want "Ouvrir l\'aperçu"'),
            ('an ellipsis for three full stops', {**SOUND, 'a.dots': 'Démarrage…'},
             'catalog: a.dots: holds "Démarrage…", want "Démarrage..."'),
            ('a missing key', {k: v for k, v in SOUND.items() if k != 'a.dots'},
             'catalog: a.dots: missing; want "Démarrage..."'),
            ('a reworded key given another text', {**SOUND, reworded: 'Windows'},
             f'catalog: {reworded}: reworded on purpose'),
        ]
        for title, catalog, message in cases:
            with self.subTest(title):
                code, err = run(json.dumps(catalog, ensure_ascii=False))
                self.assertEqual(code, 1, err)
                self.assertIn(message, err)

    def test_a_key_given_twice_is_refused(self):
        code, err = run('{"a.title": "Internet", "a.title": "Internet"}')
        self.assertNotEqual(code, 0)
        self.assertIn('appears twice', err)


if __name__ == '__main__':
    unittest.main()
