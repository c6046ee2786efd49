#!/usr/bin/env python3
"""Checks the message catalog against the texts the product must show.

tools/catalog_required_texts.json maps catalog keys to the exact text each
must hold (the texts the product's description quotes). Every such key must be
in src/app/messages.fr.json with that text. The few keys that the Linux port
words differently on purpose are listed below with the reason and the text
they hold instead.

  tools/catalog_check.py [--catalog FILE] [--required FILE]
"""
import argparse
import json
import os
import sys

# key -> (the catalog's text, why it differs from the required one)
REWORDED = {
    'fit.warning': (
        'Ce modèle dépasse la mémoire recommandée. Le système peut utiliser la mémoire virtuelle (swap). '
        'Les performances peuvent être très faibles et le runtime peut manquer de mémoire.',
        'Linux has swap, not a Windows page file'),
    'ux.fit_blocked': (
        'Cette configuration peut manquer de mémoire ou rendre le système très lent.',
        'the text names Windows, where Linux behaves differently: the neutral wording'),
    'fit.verdict.slow': (
        'Le fichier d’échange du système peut être utilisé et ralentir fortement le système.',
        'the text names Windows: the system\'s swap in its place'),
    'fit.verdict.not_recommended': (
        'Cette configuration peut manquer de mémoire ou rendre le système très lent.',
        'the text names Windows: the neutral wording'),
}


def load(path):
    def no_duplicates(pairs):
        seen = {}
        for key, value in pairs:
            if key in seen:
                raise ValueError(f'{path}: key {key} appears twice')
            seen[key] = value
        return seen
    with open(path, encoding='utf-8') as f:
        return json.load(f, object_pairs_hook=no_duplicates)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser()
    parser.add_argument('--catalog', default=os.path.join(root, 'src', 'app', 'messages.fr.json'))
    parser.add_argument('--required', default=os.path.join(root, 'tools', 'catalog_required_texts.json'))
    args = parser.parse_args()
    catalog = load(args.catalog)
    required = load(args.required)
    errors = []
    for key, text in required.items():
        if key in REWORDED:
            errors.append(f'{key}: listed both as required and as reworded')
        elif key not in catalog:
            errors.append(f'{key}: missing; want {json.dumps(text, ensure_ascii=False)}')
        elif catalog[key] != text:
            errors.append(f'{key}: holds {json.dumps(catalog[key], ensure_ascii=False)}, '
                          f'want {json.dumps(text, ensure_ascii=False)}')
    for key, (text, why) in REWORDED.items():
        if catalog.get(key) != text:
            errors.append(f'{key}: reworded on purpose ({why}); want {json.dumps(text, ensure_ascii=False)}, '
                          f'holds {json.dumps(catalog.get(key), ensure_ascii=False)}')
    for error in errors:
        print('catalog: ' + error, file=sys.stderr)
    if errors:
        return 1
    print(f'catalog: {len(required) + len(REWORDED)} texts as required')
    return 0


if __name__ == '__main__':
    sys.exit(main())
