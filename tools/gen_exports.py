#!/usr/bin/env python3
"""Generates the C interface from the export catalogue (src/ffi/catalogue/*.toml).

From one declarative description per callable and type it writes, each from its own
module of tools/exportgen/:
  exports_gen.cpp  shims.py: the C shims, their ffibuffer variants, checksums
                   (checksums.py), clone/free and registration exports, the boundary
                   families of every namespace and the interface-description
                   records (records.py)
  types_gen.h      converters.py: the C++ records, enumerations and errors with their
                   converters, the callback-interface classes and vtables, and the
                   declarations of the functions that the hand-written export
                   modules implement
  zorvane_ffi.h    header.py: the public C header
  symbols.txt      version_script.py: every exported symbol, one a line
  exports.map      version_script.py: the linker version script that exports exactly those
model.py holds what they share: the loaded catalogue, its types and names.
The catalogue format is described in docs/export-catalogue.md.
"""

import argparse
import os
import sys

sys.dont_write_bytecode = True  # nothing is written into the source tree

from exportgen.converters import gen_types_header  # noqa: E402
from exportgen.header import gen_header  # noqa: E402
from exportgen.model import Catalogue, CatalogueError  # noqa: E402
from exportgen.shims import gen_exports  # noqa: E402
from exportgen.version_script import all_symbols, symbols_text, version_script  # noqa: E402


def write_if_changed(path, text):
    if os.path.exists(path):
        with open(path) as f:
            if f.read() == text:
                return
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("catalogue", nargs="+", help="catalogue .toml files")
    ap.add_argument("--out", required=True, help="directory for the generated sources")
    ap.add_argument("--header", help="also write the public header here")
    ap.add_argument("--header-name", default="zorvane_ffi.h", help="file name of the generated header")
    ap.add_argument("--version", default="0.0.0", help="the library's version, for the header's macros")
    args = ap.parse_args()
    cat = Catalogue()
    try:
        cat.load(args.catalogue)
        write_if_changed(os.path.join(args.out, "types_gen.h"), gen_types_header(cat))
        write_if_changed(os.path.join(args.out, "exports_gen.cpp"), gen_exports(cat))
        symbols = all_symbols(cat)
        write_if_changed(os.path.join(args.out, "symbols.txt"), symbols_text(symbols))
        write_if_changed(os.path.join(args.out, "exports.map"), version_script(symbols))
        header = gen_header(cat, args.header_name, args.version)
        write_if_changed(os.path.join(args.out, args.header_name), header)
        if args.header:
            write_if_changed(args.header, header)
    except CatalogueError as e:
        print(f"gen_exports: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
