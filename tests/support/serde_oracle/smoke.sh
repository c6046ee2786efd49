#!/usr/bin/env bash
# Quick hand check that the oracle answers: two requests, two exact replies.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
oracle="${1:-${MVD_SERDE_ORACLE:-$here/../../../build/serde-oracle/release/serde-oracle}}"
[ -x "$oracle" ] || { echo "smoke: no oracle at $oracle (run ./dev build)" >&2; exit 1; }

got="$(printf '%s\n' \
  '{"mode":"value_compact","text":"{\"b\":1e17,\"a\":[1.0,2]}"}' \
  '{"mode":"text_strict","text":"{\"a\":1,\"z\":2}"}' | "$oracle")"
# shellcheck disable=SC2016 # the backticks are serde's, not a command
want='{"ok":true,"out":"{\"a\":[1.0,2],\"b\":1e17}"}
{"ok":false,"out":"unknown field `z`, expected one of `a`, `b`, `c` at line 1 column 10"}'

if [ "$got" == "$want" ]; then
  echo "smoke: ok"
else
  printf 'smoke: unexpected replies\n--- got\n%s\n--- want\n%s\n' "$got" "$want" >&2
  exit 1
fi
