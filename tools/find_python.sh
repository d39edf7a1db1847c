#!/bin/sh
# Prints the interpreter to build the project with: Python 3.13 where the machine has it
# (on PATH or under pyenv), else any python3 of version 3.11 or later.
ok() { "$1" -c 'import sys; sys.exit(0 if sys.version_info >= (3, 11) else 1)' >/dev/null 2>&1; }
for c in python3.13 "$HOME"/.pyenv/versions/3.13*/bin/python3.13 /usr/local/bin/python3.13 /usr/bin/python3.13; do
  if command -v "$c" >/dev/null 2>&1 && ok "$c"; then command -v "$c"; exit 0; fi
done
for c in python3.12 python3.11 python3; do
  if command -v "$c" >/dev/null 2>&1 && ok "$c"; then command -v "$c"; exit 0; fi
done
echo "no Python 3.11 or later found" >&2
exit 1
