#!/usr/bin/env python3
"""Generates code from the protocol schema.

  protogen.py --schema DIR_OR_FILE... --out DIR [--emit cpp]

Emitters live in protogen/<name>.py and expose emit(schema, out_dir).
"""

import argparse
import importlib
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from protogen import schema as S  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--schema", nargs="+", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--emit", nargs="+", default=["cpp"])
    a = ap.parse_args()
    try:
        s = S.load(a.schema)
        for name in a.emit:
            importlib.import_module(f"protogen.{name}").emit(s, a.out)
    except S.SchemaError as e:
        print(f"protogen: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
