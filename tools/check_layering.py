#!/usr/bin/env python3
"""Fails when a component includes a header of a component above it.

The layers, lowest first: gpu <- core <- ops <- autograd <- nn <- optim <- py.
A component may include its own headers and those of any layer below it. The
build enforces the same through include roots; this check names the line."""
import pathlib
import re
import sys

LAYERS = ["ozmir-gpu", "ozmir-core", "ozmir-ops", "ozmir-autograd", "ozmir-nn", "ozmir-optim", "ozmir-py"]
INCLUDE = re.compile(r'^\s*#\s*include\s*"(ozmir-[a-z]+)/')


def main(root):
    bad = []
    for rank, comp in enumerate(LAYERS):
        for path in sorted((root / comp).rglob("*")):
            if path.suffix not in (".h", ".cpp"):
                continue
            for n, line in enumerate(path.read_text().splitlines(), 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = m.group(1)
                if target not in LAYERS:
                    bad.append(f"{path.relative_to(root)}:{n}: unknown component {target}")
                elif LAYERS.index(target) > rank:
                    bad.append(f"{path.relative_to(root)}:{n}: {comp} must not include {target} (a layer above it)")
    for b in bad:
        print(b, file=sys.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(pathlib.Path(__file__).resolve().parent.parent))
