"""The export catalogue as the generators see it: type expressions, the loaded
catalogue with its checks, the names of exports, and the C and C++ forms of each
catalogue type."""

import os
import re
import tomllib

FUTURE_KINDS = ["u8", "i8", "u16", "i16", "u32", "i32", "u64", "i64", "f32", "f64", "buffer", "void"]
FUTURE_CTYPE = {"u8": "uint8_t", "i8": "int8_t", "u16": "uint16_t", "i16": "int16_t", "u32": "uint32_t",
                "i32": "int32_t", "u64": "uint64_t", "i64": "int64_t", "f32": "float", "f64": "double",
                "buffer": "ValueBuffer", "void": "void"}
CONTRACT_VERSION = 30

SCALARS = {
    "u8": ("uint8_t", "uint8_t", 0), "i8": ("int8_t", "int8_t", 1),
    "u16": ("uint16_t", "uint16_t", 2), "i16": ("int16_t", "int16_t", 3),
    "u32": ("uint32_t", "uint32_t", 4), "i32": ("int32_t", "int32_t", 5),
    "u64": ("uint64_t", "uint64_t", 6), "i64": ("int64_t", "int64_t", 7),
    "f32": ("float", "float", 8), "f64": ("double", "double", 9),
    "bool": ("bool", "int8_t", 10),
}
BUILTINS = {"string": ("std::string", 11), "bytes": ("::zv::Bytes", 12),
            "duration": ("::zv::Duration", 13)}


class CatalogueError(Exception):
    pass


class Type:
    """A parsed type expression: scalar, builtin, optional<T>, list<T>, map<K,V> or a named type."""

    def __init__(self, kind, name=None, args=()):
        self.kind, self.name, self.args = kind, name, list(args)

    def __str__(self):
        if self.kind in ("optional", "list"):
            return f"{self.kind}<{self.args[0]}>"
        if self.kind == "map":
            return f"map<{self.args[0]},{self.args[1]}>"
        return self.name


def parse_type(text):
    text = text.replace(" ", "")
    pos = 0

    def parse():
        nonlocal pos
        m = re.match(r"[A-Za-z_][A-Za-z0-9_]*", text[pos:])
        if not m:
            raise CatalogueError(f"bad type expression {text!r}")
        word = m.group(0)
        pos += len(word)
        if word in ("optional", "list", "map"):
            if text[pos:pos + 1] != "<":
                raise CatalogueError(f"{word} needs <...> in {text!r}")
            pos += 1
            args = [parse()]
            if word == "map":
                if text[pos:pos + 1] != ",":
                    raise CatalogueError(f"map needs two types in {text!r}")
                pos += 1
                args.append(parse())
            if text[pos:pos + 1] != ">":
                raise CatalogueError(f"unclosed type in {text!r}")
            pos += 1
            return Type(word, args=args)
        if word in SCALARS:
            return Type("scalar", word)
        if word in BUILTINS:
            return Type("builtin", word)
        return Type("named", word)

    t = parse()
    if pos != len(text):
        raise CatalogueError(f"trailing text in type {text!r}")
    return t


class Catalogue:
    def __init__(self):
        self.namespaces = {}   # name -> dict
        self.types = {}        # name -> (category, item)
        self.callables = []    # dicts with ns, kind, owner, name, ...
        self.objects = []      # object types
        self.callbacks = []    # callback interfaces
        self.records, self.enums, self.errors, self.customs = [], [], [], []
        self.headers = []
        self.includes = []
        self.pinned = {}       # checksum symbol -> pinned value (checksums.toml)
        self.boundary = {"futures": False}

    def load(self, paths):
        for path in sorted(paths):
            with open(path, "rb") as f:
                doc = tomllib.load(f)
            if os.path.basename(path) == "checksums.toml":
                self.pinned.update(doc.get("checksums", {}))
                continue
            if os.path.basename(path) == "namespaces.toml":
                self.boundary.update(doc.get("boundary", {}))
                for ns in doc.get("namespace", []):
                    self.namespaces[ns["name"]] = ns
                continue
            self._load_module(doc, path)
        self._check()

    def _load_module(self, doc, path):
        ns = doc.get("namespace")
        module = doc.get("module")
        if not ns or not module:
            raise CatalogueError(f"{path}: 'namespace' and 'module' are required")
        if "header" in doc:
            self.headers.append(doc["header"])
        for h in doc.get("includes", []):  # the headers of the C++ types named with `cpp`
            if h not in self.includes:
                self.includes.append(h)

        def common(item, category):
            item.setdefault("module", module)
            item["ns"] = ns
            item.setdefault("doc", "")
            item["_file"] = path
            return item

        for rec in doc.get("record", []):
            common(rec, "record")
            rec["fields"] = [self._field(f) for f in rec.get("fields", [])]
            self._add_type(rec["name"], "record", rec)
            self.records.append(rec)
        for key, out, category in (("enum", self.enums, "enum"), ("error", self.errors, "error")):
            for en in doc.get(key, []):
                common(en, category)
                en["is_error"] = category == "error"
                en["flat"] = bool(en.get("flat", False))
                en["cases"] = [self._case(c) for c in en.get("cases", [])]
                if en["flat"] and any(c["fields"] for c in en["cases"]):
                    raise CatalogueError(f"{path}: flat error {en['name']} has fields")
                self._add_type(en["name"], category, en)
                out.append(en)
        for cu in doc.get("custom", []):
            common(cu, "custom")
            cu["builtin_type"] = parse_type(cu["builtin"])
            self._add_type(cu["name"], "custom", cu)
            self.customs.append(cu)
        for fn in doc.get("function", []):
            self._callable(common(fn, "function"), "func", None)
        for obj in doc.get("object", []):
            common(obj, "object")
            self._add_type(obj["name"], "object", obj)
            self.objects.append(obj)
            for ctor in obj.get("constructor", []):
                ctor.setdefault("module", obj["module"])
                self._callable(common(ctor, "constructor"), "constructor", obj)
            for m in obj.get("method", []):
                m.setdefault("module", obj["module"])
                self._callable(common(m, "method"), "method", obj)
        for cb in doc.get("callback", []):
            common(cb, "callback")
            self._add_type(cb["name"], "callback", cb)
            self.callbacks.append(cb)
            for index, m in enumerate(cb.get("method", [])):
                m.setdefault("module", cb["module"])
                m["index"] = index
                self._callable(common(m, "callback_method"), "method", cb, callback=True)

    def _field(self, f):
        return {"name": f["name"], "type": parse_type(f["type"]), "default": f.get("default"),
                "doc": f.get("doc", ""), "member": f.get("member", f["name"])}

    def _case(self, c):
        if isinstance(c, str):
            c = {"name": c}
        return {"name": c["name"], "fields": [self._field(f) for f in c.get("fields", [])],
                "doc": c.get("doc", ""), "member": c.get("member", c["name"])}

    def _add_type(self, name, category, item):
        if name in self.types:
            raise CatalogueError(f"type {name} declared twice")
        self.types[name] = (category, item)

    def _callable(self, item, kind, owner, callback=False):
        if "checksum" in item:
            raise CatalogueError(f"{item['name']}: pinned checksums are listed in checksums.toml only")
        item["kind"] = kind
        item["owner"] = owner
        item["is_callback"] = callback
        item["async"] = bool(item.get("async", False))
        # An asynchronous callable whose operation is a plain function (no awaiting).
        item["immediate"] = bool(item.get("immediate", False)) and item["async"] and not callback
        item["args"] = [self._field(a) for a in item.get("args", [])]
        item["result_type"] = parse_type(item["result"]) if item.get("result") else None
        item["error_type"] = parse_type(item["error"]) if item.get("error") else None
        self.callables.append(item)

    def category(self, t):
        if t.kind != "named":
            return t.kind
        if t.name not in self.types:
            raise CatalogueError(f"unknown type {t.name}")
        return self.types[t.name][0]

    def _check(self):
        def walk(t):
            self.category(t)
            for a in t.args:
                walk(a)
        for c in self.callables:
            for a in c["args"]:
                walk(a["type"])
            if c["result_type"]:
                walk(c["result_type"])
            if c["error_type"] and self.category(c["error_type"]) not in ("error", "enum"):
                raise CatalogueError(f"{c['name']}: error type {c['error_type']} is neither an error nor an enumeration")
        for r in self.records:
            for f in r["fields"]:
                walk(f["type"])
        for e in self.enums + self.errors:
            for c in e["cases"]:
                for f in c["fields"]:
                    walk(f["type"])
        for e in self.errors:
            if e.get("cpp") and e["flat"]:
                for c in self.callables:
                    if c["is_callback"] and c["error_type"] and c["error_type"].name == e["name"]:
                        raise CatalogueError(f"{e['name']}: a flat error that names a C++ type is lowered only, "
                                             f"so it cannot be the error of callback method {c['name']}")
        names = set()
        for c in self.callables:
            sym = export_name(c)
            if sym in names:
                raise CatalogueError(f"export {sym} declared twice")
            names.add(sym)
        for c in self.callables:
            if c["ns"] not in self.namespaces:
                raise CatalogueError(f"{c['name']}: unknown namespace {c['ns']}")


def lower_name(name):
    return name.lower()


def callable_id(c):
    """The callable's name inside export names: token_generate, signalsession_send, ..."""
    if c["kind"] == "func":
        return c["name"]
    return f"{lower_name(c['owner']['name'])}_{c['name']}"


def export_name(c):
    return f"{c['ns']}_fn_{c['kind']}_{callable_id(c)}"


def checksum_name(c):
    return f"{c['ns']}_checksum_{c['kind']}_{callable_id(c)}"


def impl_name(c):
    return callable_id(c)


def meta_kind_word(c):
    if c["is_callback"]:
        return "CALLBACK_METHOD"
    return {"func": "FUNC", "method": "METHOD", "constructor": "CONSTRUCTOR"}[c["kind"]]


def meta_name(ns, word, name):
    return f"META_{ns.upper()}_{word}_{name.upper()}"


class Emitter:
    def __init__(self, cat):
        self.cat = cat

    def cpp(self, t):
        if t.kind == "scalar":
            return SCALARS[t.name][0]
        if t.kind == "builtin":
            return BUILTINS[t.name][0]
        if t.kind == "optional":
            return f"std::optional<{self.cpp(t.args[0])}>"
        if t.kind == "list":
            return f"std::vector<{self.cpp(t.args[0])}>"
        if t.kind == "map":
            return f"std::map<{self.cpp(t.args[0])}, {self.cpp(t.args[1])}>"
        cat, item = self.cat.types[t.name]
        if cat == "object":
            return f"::zv::ffi::Arc<::zv::ffi::{t.name}>"
        if cat == "callback":
            return f"std::shared_ptr<{self.callback_class(t.name)}>"
        if cat == "custom" and t.name == "Bytes":
            return "::zv::Bytes"  # the shared byte string of src/base
        return item.get("cpp", f"::zv::ffi::{t.name}")

    def callback_class(self, name):
        """The C++ interface a callback interface stands for: the feature's own or the generated one."""
        return self.cat.types[name][1].get("cpp", f"::zv::ffi::{name}")

    def callback_return(self, m):
        """A callback method with neither result nor error returns awaitable<void>: it never fails."""
        if m["async"] and not m["error_type"] and not m["result_type"]:
            return "::boost::asio::awaitable<void>"
        return self.impl_return(m)

    def c_type(self, t):
        """The C form of a top-level value of type t."""
        if t is None:
            return "void"
        if t.kind == "scalar":
            return SCALARS[t.name][1]
        if t.kind == "named" and self.cat.category(t) in ("object", "callback"):
            return "uint64_t"
        return "ValueBuffer"

    def elems(self, t):
        return 0 if t is None else (3 if self.c_type(t) == "ValueBuffer" else 1)

    def future_kind(self, t):
        ct = self.c_type(t)
        if ct == "void":
            return "void"
        if ct == "ValueBuffer":
            return "buffer"
        if t.kind == "scalar":
            return "i8" if t.name == "bool" else t.name
        return "u64"

    def value_type(self, c):
        return self.cpp(c["result_type"]) if c["result_type"] else "::zv::Unit"

    def impl_return(self, c):
        v = self.value_type(c)
        r = f"::zv::Result<{v}, {self.cpp(c['error_type'])}>" if c["error_type"] else (
            v if c["result_type"] else "void")
        if c["async"]:
            if not c["error_type"] and not c["result_type"]:
                r = "::zv::Unit"
            if c["immediate"]:
                return r
            return f"::boost::asio::awaitable<{r}>"
        return r

    def impl_params(self, c):
        ps = []
        if c["kind"] == "method":
            ps.append(f"{self.cpp(Type('named', c['owner']['name']))} self")
        for a in c["args"]:
            ps.append(f"{self.cpp(a['type'])} {a['name']}")
        return ", ".join(ps)

    def c_params(self, c, names=True):
        ps = []
        if c["kind"] == "method":
            ps.append("uint64_t self" if names else "uint64_t")
        for a in c["args"]:
            ct = self.c_type(a["type"])
            ps.append(f"{ct} {a['name']}" if names else ct)
        return ps

    def c_signature(self, c):
        params = self.c_params(c)
        if c["async"]:
            ret = "uint64_t"
        else:
            ret = self.c_type(c["result_type"])
            params.append("CallStatus* out_status")
        return ret, f"{export_name(c)}({', '.join(params) or 'void'})"


def vtable_params(em, m):
    ps = ["uint64_t handle"] + [f"{em.c_type(a['type'])} {a['name']}" for a in m["args"]]
    if m["async"]:
        form = "HostCallResult" if m["result_type"] else "HostCallResultVoid"
        ps += [f"void (*complete)(uint64_t data, {form} result)", "uint64_t data",
               "HostFuture* out_future"]
    else:
        rt = em.c_type(m["result_type"])
        ps += [f"{'void' if rt == 'void' else rt}* out_return", "CallStatus* out_status"]
    return ", ".join(ps)
