"""The interface-description records (META_...): one data record per item."""

from .model import BUILTINS, SCALARS, CatalogueError, callable_id, meta_kind_word, meta_name

META_KIND = {"function": 0, "method": 1, "record": 2, "enum": 3, "object": 4, "namespace": 6,
             "constructor": 7, "callback_method": 10, "callback": 13, "custom": 15}


class Meta:
    def __init__(self):
        self.b = bytearray()

    def u8(self, v):
        if not 0 <= v <= 255:
            raise CatalogueError(f"value {v} does not fit one byte")
        self.b.append(v)

    def s8(self, s):
        data = s.encode()
        if len(data) > 255:
            raise CatalogueError(f"name {s!r} longer than 255 bytes")
        self.u8(len(data))
        self.b += data

    def doc(self, s):
        data = s.encode()
        if len(data) > 0xFFFF:
            raise CatalogueError("documentation longer than 65535 bytes")
        self.b += len(data).to_bytes(2, "little") + data


def meta_type(cat, m, t):
    if t is None:
        return m.u8(255)
    if t.kind == "scalar":
        return m.u8(SCALARS[t.name][2])
    if t.kind == "builtin":
        return m.u8(BUILTINS[t.name][1])
    if t.kind in ("optional", "list", "map"):
        m.u8({"optional": 16, "list": 17, "map": 18}[t.kind])
        for a in t.args:
            meta_type(cat, m, a)
        return
    category, item = cat.types[t.name]
    m.u8({"record": 20, "enum": 21, "error": 21, "object": 22, "callback": 23, "custom": 24}[category])
    m.s8(item["module"])
    m.s8(t.name)


def meta_fields(cat, m, fields):
    m.u8(len(fields))
    for f in fields:
        m.s8(f["name"])
        meta_type(cat, m, f["type"])
        if f.get("default") is None:
            m.u8(0)
        else:
            m.u8(1)
            m.s8(str(f["default"]))


def meta_records(cat):
    """(symbol, bytes) for every description record."""
    recs = []
    for ns, item in cat.namespaces.items():
        m = Meta()
        m.u8(META_KIND["namespace"])
        m.s8(ns)
        m.s8(ns)
        m.doc(item.get("doc", ""))
        recs.append((f"META_NAMESPACE_{ns.upper()}", m.b))
    for c in cat.callables:
        m = Meta()
        kind = "callback_method" if c["is_callback"] else {"func": "function", "method": "method",
                                                           "constructor": "constructor"}[c["kind"]]
        m.u8(META_KIND[kind])
        m.s8(c["module"])
        m.s8(c["name"])
        if c["owner"]:
            m.s8(c["owner"]["name"])
        if c["is_callback"]:
            m.u8(c["index"])
        m.u8(1 if c["async"] else 0)
        meta_fields(cat, m, c["args"])
        meta_type(cat, m, c["result_type"])
        meta_type(cat, m, c["error_type"])
        m.doc(c["doc"])
        word = meta_kind_word(c)
        recs.append((meta_name(c["ns"], word, callable_id(c)), m.b))
    for r in cat.records:
        m = Meta()
        m.u8(META_KIND["record"])
        m.s8(r["module"])
        m.s8(r["name"])
        meta_fields(cat, m, r["fields"])
        m.doc(r["doc"])
        recs.append((meta_name(r["ns"], "RECORD", r["name"]), m.b))
    for e in cat.enums + cat.errors:
        m = Meta()
        m.u8(META_KIND["enum"])
        m.s8(e["module"])
        m.s8(e["name"])
        m.u8((1 if e["is_error"] else 0) | (2 if e["flat"] else 0))
        m.u8(len(e["cases"]))
        for c in e["cases"]:
            m.s8(c["name"])
            meta_fields(cat, m, c["fields"])
        m.doc(e["doc"])
        recs.append((meta_name(e["ns"], "ERROR" if e["is_error"] else "ENUM", e["name"]), m.b))
    for o in cat.objects:
        m = Meta()
        m.u8(META_KIND["object"])
        m.s8(o["module"])
        m.s8(o["name"])
        names = [x["name"] for x in o.get("constructor", [])] + [x["name"] for x in o.get("method", [])]
        m.u8(len(names))
        for x in names:
            m.s8(x)
        m.doc(o["doc"])
        recs.append((meta_name(o["ns"], "INTERFACE", o["name"]), m.b))
    for cb in cat.callbacks:
        m = Meta()
        m.u8(META_KIND["callback"])
        m.s8(cb["module"])
        m.s8(cb["name"])
        ms = cb.get("method", [])
        m.u8(len(ms))
        for x in ms:
            m.s8(x["name"])
        m.doc(cb["doc"])
        recs.append((meta_name(cb["ns"], "CALLBACK_INTERFACE", cb["name"]), m.b))
    for cu in cat.customs:
        m = Meta()
        m.u8(META_KIND["custom"])
        m.s8(cu["module"])
        m.s8(cu["name"])
        meta_type(cat, m, cu["builtin_type"])
        m.doc(cu["doc"])
        recs.append((meta_name(cu["ns"], "CUSTOM_TYPE", cu["name"]), m.b))
    return recs


def gen_meta(cat):
    out = ["// Interface descriptions."]
    for sym, data in meta_records(cat):
        body = ",".join(str(x) for x in data)
        out.append(f"ZV_EXPORT const uint8_t {sym}[{len(data)}] = {{{body}}};")
    return out
