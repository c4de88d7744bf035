"""symbols.txt and exports.map: every exported symbol, and the linker version script
that exports exactly those."""

from .model import FUTURE_KINDS, checksum_name, export_name, lower_name
from .records import meta_records


def all_symbols(cat):
    syms = []
    for ns in cat.namespaces:
        syms.append(f"ffi_{ns}_contract_version")
        syms += [f"ffi_{ns}_buffer_{op}" for op in ("alloc", "from_bytes", "free", "reserve")]
        if cat.boundary.get("futures"):
            syms += [f"ffi_{ns}_future_{op}_{k}" for op in ("poll", "complete", "cancel", "free")
                     for k in FUTURE_KINDS]
    for c in cat.callables:
        syms += [export_name(c), f"ffibuffer_{export_name(c)}", checksum_name(c)]
    for o in cat.objects + cat.callbacks:
        syms += [f"{o['ns']}_fn_clone_{lower_name(o['name'])}", f"{o['ns']}_fn_free_{lower_name(o['name'])}"]
    for cb in cat.callbacks:
        syms.append(f"{cb['ns']}_fn_init_callback_vtable_{lower_name(cb['name'])}")
    syms += [s for s, _ in meta_records(cat)]
    return sorted(syms)


def symbols_text(symbols):
    return "\n".join(symbols) + "\n"


def version_script(symbols):
    """Exactly these symbols leave the library."""
    return "{\n  global:\n" + "".join(f"    {s};\n" for s in symbols) + "  local:\n    *;\n};\n"
