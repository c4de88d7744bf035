"""The generators of the C interface, one module per output (see tools/gen_exports.py)."""
