#!/usr/bin/env python3
"""Generates the C interface from the export catalogue (src/ffi/catalogue/*.toml).

From one declarative description per callable and type it writes:
  exports_gen.cpp  the C shims, their ffibuffer variants, checksums, clone/free and
                   registration exports, the boundary families of every namespace and
                   the interface-description records (META_...)
  types_gen.h      the C++ records, enumerations and errors with their converters, the
                   callback-interface classes and vtables, and the declarations of the
                   functions that the hand-written export modules implement
  zorvane_ffi.h    the public C header
  symbols.txt      every exported symbol, one a line
  exports.map      the linker version script that exports exactly those
The catalogue format is described in docs/export-catalogue.md.
"""

import argparse
import os
import re
import sys
import textwrap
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
META_KIND = {"function": 0, "method": 1, "record": 2, "enum": 3, "object": 4, "namespace": 6,
             "constructor": 7, "callback_method": 10, "callback": 13, "custom": 15}


class CatalogueError(Exception):
    pass


# ---------------------------------------------------------------- types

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


# ---------------------------------------------------------------- catalogue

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


# ---------------------------------------------------------------- names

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


# ---------------------------------------------------------------- C++ types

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


# ---------------------------------------------------------------- types_gen.h

def gen_types_header(cat):
    em = Emitter(cat)
    out = ["// Generated by tools/gen_exports.py from src/ffi/catalogue. Do not edit.",
           "#pragma once", "",
           "#include <atomic>", "#include <cstdint>", "#include <map>", "#include <memory>",
           "#include <optional>", "#include <string>", "#include <variant>", "#include <vector>", "",
           "#include <fmt/format.h>", "",
           '#include "base/bytes.h"', '#include "base/result.h"', '#include "ffi/handle.h"',
           '#include "ffi/value.h"']
    for cu in cat.customs:
        if cu.get("header"):
            out.append(f'#include "{cu["header"]}"')
    for h in cat.includes:
        out.append(f'#include "{h}"')
    if any(c["async"] for c in cat.callables):
        out.append("#include <boost/asio/awaitable.hpp>")
    if cat.callbacks:
        out.append('#include "ffi/callback.h"')
    out += ["", "namespace zv::ffi {", ""]
    for o in cat.objects:
        out.append(f"class {o['name']};")
    for cb in cat.callbacks:
        if not cb.get("cpp"):
            out.append(f"class {cb['name']};")
    out.append("")

    # Enumerations and errors come first: records may hold them.
    for e in cat.enums + cat.errors:
        out += gen_enum(em, e)
    # Records in dependency order; one that names a C++ type has no struct here.
    for r in order_records(cat):
        if r.get("cpp"):
            continue
        out.append(f"struct {r['name']} {{")
        for f in r["fields"]:
            out.append(f"  {em.cpp(f['type'])} {f['name']}{{}};")
        out.append(f"  friend bool operator==(const {r['name']}&, const {r['name']}&) = default;")
        out.append("};")
        out.append("")
    # The interface classes precede the records' converters: a record may hold a
    # callback object, whose converter needs the complete class.
    for cb in cat.callbacks:
        out += gen_callback_class(em, cb)
    lifted = lifted_types(cat)
    for r in order_records(cat):
        n = em.cpp(Type("named", r["name"]))
        if r.get("cpp"):
            out.append(f"// {r['name']}: the fields of {n} in catalogue order; the others keep their defaults.")
        out.append(f"template <>\nstruct Conv<{n}> {{")
        out.append(f"  static void write(const {n}& v, ByteVec& out) {{")
        for f in r["fields"]:
            out.append(f"    {write_field(em, f, 'v')}")
        out.append("  }")
        if r.get("cpp") and r["name"] not in lifted:
            # Only ever lowered: the C++ type need not be default-constructible.
            out += ["};", ""]
            continue
        out.append(f"  static {n} read(Reader& r) {{")
        out.append(f"    {n} v{{}};")
        for f in r["fields"]:
            out.append(f"    {read_field(em, f, 'v')}")
        out.append("    return v;")
        out.append("  }")
        out.append("};")
        out.append("")

    cb_errors = sorted({em.cpp(m["error_type"]) for cb in cat.callbacks for m in cb.get("method", [])
                        if m["error_type"]})
    for e in cb_errors:
        out.append(f"// Defined by the export module of the interfaces whose methods declare {e}.")
        out.append(f"{e} callback_error(const HostCallError<{e}>& failure);")
    if cb_errors:
        out.append("")
    for cb in cat.callbacks:
        out += gen_host_proxy(em, cb)

    out += ["}  // namespace zv::ffi", "", "namespace zv::ffi::impl {", "",
            "// Implemented by the export modules under src/ffi/modules/."]
    for c in cat.callables:
        if c["is_callback"]:
            continue
        out.append(f"{em.impl_return(c)} {impl_name(c)}({em.impl_params(c)});")
    out += ["", "}  // namespace zv::ffi::impl", ""]
    return "\n".join(out)


def lifted_types(cat):
    """The names of the types that some call lifts: export arguments (callback
    methods included, for library objects behind even handles) and the results and
    errors of callback methods, with every type they hold."""
    names = set()

    def walk(t):
        if t.kind == "named" and t.name not in names:
            names.add(t.name)
            category, item = cat.types[t.name]
            if category == "record":
                for f in item["fields"]:
                    walk(f["type"])
            elif category in ("enum", "error"):
                for c in item["cases"]:
                    for f in c["fields"]:
                        walk(f["type"])
            elif category == "custom":
                walk(item["builtin_type"])
        for a in t.args:
            walk(a)

    for c in cat.callables:
        for a in c["args"]:
            walk(a["type"])
        if c["is_callback"]:
            for t in (c["result_type"], c["error_type"]):
                if t:
                    walk(t)
    return names


def write_field(em, f, v):
    """Writes field f of value v; checked against the catalogue type at compile time."""
    return f"write_as<{em.cpp(f['type'])}>({v}.{f['member']}, out);"


def read_field(em, f, v):
    return f"read_as<{em.cpp(f['type'])}>({v}.{f['member']}, r);"


def order_records(cat):
    done, order = set(), []
    by_name = {r["name"]: r for r in cat.records}

    def deps(t):
        if t.kind == "named" and t.name in by_name:
            yield t.name
        for a in t.args:
            yield from deps(a)

    def visit(r, stack=()):
        if r["name"] in done:
            return
        if r["name"] in stack:
            raise CatalogueError(f"record {r['name']} contains itself")
        for f in r["fields"]:
            for d in deps(f["type"]):
                visit(by_name[d], stack + (r["name"],))
        done.add(r["name"])
        order.append(r)

    for r in cat.records:
        visit(r)
    return order


def gen_cpp_enum(em, e):
    """Conv for an enumeration or error that names a C++ type.

    Enumeration: the C++ enumerators carry the case names. Error: `kind` (default
    `kind`, a member or an accessor such as `kind()`) yields an enumeration
    `T::Kind` with the case names; a fielded case's fields are members of T
    (`member` names one that is called otherwise). A flat error is written as its
    case index and `display()`, and is never read.
    """
    t = e["cpp"]
    n = e["name"]
    out = [f"// {n}: {t}.", f"template <>\nstruct Conv<{t}> {{"]
    if len(e["cases"]) == 1 and not e["flat"]:
        # One case: the type is that case, and needs no kind.
        c = e["cases"][0]
        out.append(f"  static void write(const {t}& v, ByteVec& out) {{")
        out.append("    out.put_be<int32_t>(1);")
        for f in c["fields"]:
            out.append(f"    {write_field(em, f, 'v')}")
        out.append("  }")
        out.append(f"  static {t} read(Reader& r) {{")
        out.append("    int32_t index = r.get_be<int32_t>();")
        out.append(f"    if (index != 1) lift_fail(fmt::format(\"Invalid {n} enum value: {{}}\", index));")
        out.append(f"    {t} v{{}};")
        for f in c["fields"]:
            out.append(f"    {read_field(em, f, 'v')}")
        out.append("    return v;")
        out.append("  }")
        out += ["};", ""]
        return out
    if not e["is_error"] and not any(c["fields"] for c in e["cases"]):
        out.append(f"  static void write({t} v, ByteVec& out) {{")
        out.append("    int32_t index = 0;")
        out.append("    switch (v) {")
        for i, c in enumerate(e["cases"], 1):
            out.append(f"      case {t}::{c['member']}: index = {i}; break;")
        out.append("    }")
        out.append("    out.put_be<int32_t>(index);")
        out.append("  }")
        out.append(f"  static {t} read(Reader& r) {{")
        out.append("    int32_t index = r.get_be<int32_t>();")
        out.append("    switch (index) {")
        for i, c in enumerate(e["cases"], 1):
            out.append(f"      case {i}: return {t}::{c['member']};")
        out.append("    }")
        out.append(f"    lift_fail(fmt::format(\"Invalid {n} enum value: {{}}\", index));")
        out.append("  }")
        out += ["};", ""]
        return out
    kind = e.get("kind", "kind")
    out.append(f"  static void write(const {t}& v, ByteVec& out) {{")
    out.append(f"    switch (v.{kind}) {{")
    for i, c in enumerate(e["cases"], 1):
        out.append(f"      case {t}::Kind::{c['member']}:")
        out.append(f"        out.put_be<int32_t>({i});")
        for f in c["fields"]:
            out.append(f"        {write_field(em, f, 'v')}")
        if e["flat"]:
            out.append("        Conv<std::string>::write(v.display(), out);")
        out.append("        return;")
    out.append("    }")
    out.append("  }")
    if not e["flat"]:
        if kind.endswith(")"):
            raise CatalogueError(f"{n}: a fielded enumeration or error that names a C++ type needs a `kind` member")
        out.append(f"  static {t} read(Reader& r) {{")
        out.append(f"    {t} v{{}};")
        out.append("    int32_t index = r.get_be<int32_t>();")
        out.append("    switch (index) {")
        for i, c in enumerate(e["cases"], 1):
            out.append(f"      case {i}:")
            out.append(f"        v.{kind} = {t}::Kind::{c['member']};")
            for f in c["fields"]:
                out.append(f"        {read_field(em, f, 'v')}")
            out.append("        return v;")
        out.append("    }")
        out.append(f"    lift_fail(fmt::format(\"Invalid {n} enum value: {{}}\", index));")
        out.append("  }")
    out += ["};", ""]
    return out


def gen_enum(em, e):
    n = e["name"]
    out = []
    if e.get("cpp"):
        return gen_cpp_enum(em, e)
    fielded = any(c["fields"] for c in e["cases"])
    if e["flat"]:
        out.append(f"struct {n} {{")
        out.append("  enum class Kind : int32_t {")
        for i, c in enumerate(e["cases"], 1):
            out.append(f"    {c['name']} = {i},")
        out.append("  };")
        out.append("  Kind kind{};")
        out.append("  std::string text;  // the display text")
        out.append(f"  friend bool operator==(const {n}&, const {n}&) = default;")
        out.append("};")
        out.append(f"template <>\nstruct Conv<{n}> {{")
        out.append(f"  static void write(const {n}& v, ByteVec& out) {{")
        out.append("    out.put_be<int32_t>(static_cast<int32_t>(v.kind));")
        out.append("    Conv<std::string>::write(v.text, out);")
        out.append("  }")
        out.append(f"  static {n} read(Reader& r) {{")
        out.append("    int32_t index = r.get_be<int32_t>();")
        out.append(f"    if (index < 1 || index > {len(e['cases'])})")
        out.append(f"      lift_fail(fmt::format(\"Invalid {n} enum value: {{}}\", index));")
        out.append(f"    return {n}{{static_cast<{n}::Kind>(index), Conv<std::string>::read(r)}};")
        out.append("  }")
        out.append("};")
    elif not fielded:
        out.append(f"enum class {n} : int32_t {{")
        for i, c in enumerate(e["cases"], 1):
            out.append(f"  {c['name']} = {i},")
        out.append("};")
        out.append(f"template <>\nstruct Conv<{n}> {{")
        out.append(f"  static void write({n} v, ByteVec& out) {{ out.put_be<int32_t>(static_cast<int32_t>(v)); }}")
        out.append(f"  static {n} read(Reader& r) {{")
        out.append("    int32_t index = r.get_be<int32_t>();")
        out.append(f"    if (index < 1 || index > {len(e['cases'])})")
        out.append(f"      lift_fail(fmt::format(\"Invalid {n} enum value: {{}}\", index));")
        out.append(f"    return static_cast<{n}>(index);")
        out.append("  }")
        out.append("};")
    else:
        # Case structs live outside the enumeration so that their default
        # member initialisers are usable inside it.
        for c in e["cases"]:
            cn = f"{n}_{c['name']}"
            out.append(f"struct {cn} {{")
            for f in c["fields"]:
                out.append(f"  {em.cpp(f['type'])} {f['name']}{{}};")
            out.append(f"  friend bool operator==(const {cn}&, const {cn}&) = default;")
            out.append("};")
        out.append(f"struct {n} {{")
        for c in e["cases"]:
            out.append(f"  using {c['name']} = {n}_{c['name']};")
        out.append(f"  std::variant<{', '.join(c['name'] for c in e['cases'])}> value;")
        out.append(f"  friend bool operator==(const {n}&, const {n}&) = default;")
        out.append("};")
        out.append(f"template <>\nstruct Conv<{n}> {{")
        out.append(f"  static void write(const {n}& v, ByteVec& out) {{")
        out.append("    out.put_be<int32_t>(static_cast<int32_t>(v.value.index() + 1));")
        out.append("    switch (v.value.index()) {")
        for i, c in enumerate(e["cases"]):
            out.append(f"      case {i}: {{")
            if c["fields"]:
                out.append(f"        const auto& x = std::get<{i}>(v.value);")
            for f in c["fields"]:
                out.append(f"        Conv<{em.cpp(f['type'])}>::write(x.{f['name']}, out);")
            out.append("        break;")
            out.append("      }")
        out.append("    }")
        out.append("  }")
        out.append(f"  static {n} read(Reader& r) {{")
        out.append("    int32_t index = r.get_be<int32_t>();")
        out.append("    switch (index) {")
        for i, c in enumerate(e["cases"], 1):
            out.append(f"      case {i}: {{")
            out.append(f"        {n}::{c['name']} x;")
            for f in c["fields"]:
                out.append(f"        x.{f['name']} = Conv<{em.cpp(f['type'])}>::read(r);")
            out.append(f"        return {n}{{std::move(x)}};")
            out.append("      }")
        out.append("      default:")
        out.append(f"        lift_fail(fmt::format(\"Invalid {n} enum value: {{}}\", index));")
        out.append("    }")
        out.append("  }")
        out.append("};")
    out.append("")
    return out


def gen_callback_class(em, cb):
    """An abstract C++ class per callback interface and its C vtable layout."""
    n = cb["name"]
    out = []
    if cb.get("cpp"):
        out.append(f"// Callback interface {n}: {cb['cpp']}, implemented by host objects (odd handles,")
        out.append("// through the registered vtable) or by library objects (even handles).")
    else:
        out += [f"// Callback interface {n}: implemented by host objects (odd handles, through the",
                "// registered vtable) or by library objects (even handles).",
                f"class {n} {{", " public:", f"  virtual ~{n}() = default;"]
        for m in cb.get("method", []):
            params = ", ".join(f"{em.cpp(a['type'])} {a['name']}" for a in m["args"])
            out.append(f"  virtual {em.callback_return(m)} {m['name']}({params}) = 0;")
        out.append("};")
        out.append("")
    out.append(f"struct {n}Vtable {{")
    out.append("  void (*free)(uint64_t handle);")
    out.append("  uint64_t (*clone)(uint64_t handle);")
    for m in cb.get("method", []):
        out.append(f"  void (*{m['name']})({vtable_params(em, m)});")
    out.append("};")
    out.append(f"inline std::atomic<const {n}Vtable*> g_vtable_{lower_name(n)}{{nullptr}};")
    out.append("")
    return out


def host_objects_in(cat, t, seen=None):
    """The callback interfaces whose objects a value of type t can hold."""
    seen = set() if seen is None else seen
    found = []
    if t is None:
        return found
    for a in t.args:
        found += host_objects_in(cat, a, seen)
    if t.kind != "named" or t.name in seen:
        return found
    seen.add(t.name)
    kind, item = cat.types[t.name]
    if kind == "callback":
        found.append(t.name)
    elif kind == "record":
        for f in item["fields"]:
            found += host_objects_in(cat, f["type"], seen)
    return found


def gen_host_proxy(em, cb):
    """Host<Interface>: a host object behind an odd handle, called through the registered table.

    A call before the interface's table is registered makes no call, nor does one
    whose result holds host objects of an interface whose table is missing: a method with
    a declared error returns callback_error of that fault, a method with neither
    result nor error returns, any other method raises the HostFault.
    """
    n = cb["name"]
    ln = lower_name(n)
    cls = em.callback_class(n)
    out = [f"// A host {n} behind an odd handle; its table's free entry runs once, when it is dropped.",
           f"class Host{n} final : public {cls}, public HostObject {{", " public:",
           f"  explicit Host{n}(uint64_t handle) : proxy_(handle, g_vtable_{ln}) {{}}",
           "  uint64_t clone_host_handle() const override { return proxy_.clone(); }"]
    for m in cb.get("method", []):
        params = ", ".join(f"{em.cpp(a['type'])} {a['name']}" for a in m["args"])
        args = "".join(f", host_arg(std::move({a['name']}))" for a in m["args"])
        v = em.value_type(m)
        e = em.cpp(m["error_type"]) if m["error_type"] else "void"
        ret = "co_return" if m["async"] else "return"
        out.append(f"  {em.callback_return(m)} {m['name']}({params}) override {{")
        if m["error_type"]:
            # A host fault raised while calling becomes the declared error too.
            out.append("    try {")
        # The table, or the early outcome of a call without one. A result that
        # holds host objects of an interface whose table is missing could never be
        # released, so that call is not made either.
        out.append(f"    const {n}Vtable* table = proxy_.table();")
        for held in host_objects_in(em.cat, m["result_type"]):
            out.append(f"    if (!g_vtable_{lower_name(held)}.load(std::memory_order_acquire)) table = nullptr;")
        if m["error_type"]:
            out.append(f"    if (!table) {ret} unregistered_call<{v}, {e}>();")
        elif m["async"] and not m["result_type"]:
            out.append("    if (!table) co_return;")
        else:
            out.append("    if (!table) proxy_.vtable();  // raises the HostFault")
        if m["async"]:
            form = "true" if m["result_type"] else "false"
            out.append("    uint64_t h = proxy_.handle();")
            out.append(f"    auto o = co_await await_host_call<{form}>([&](auto complete, uint64_t data, HostFuture* f) {{")
            out.append(f"      table->{m['name']}(h{args}, complete, data, f);")
            out.append("    });")
            if not m["error_type"] and not m["result_type"]:
                # No result and no declared error: a failure status is ignored.
                out.append(f"    (void)read_host_outcome<{v}, void>(std::move(o));")
            else:
                out.append(f"    co_return finish_host_call<{v}, {e}>(read_host_outcome<{v}, {e}>(std::move(o)));")
        else:
            cr = em.c_type(m["result_type"])
            call = f"call_host_sync<{v}, {e}, {cr}>(table->{m['name']}, proxy_.handle(){args})"
            if m["error_type"] or m["result_type"]:
                out.append(f"    return finish_host_call<{v}, {e}>({call});")
            else:
                out.append(f"    finish_host_call<{v}, {e}>({call});")
        if m["error_type"]:
            ret = "co_return" if m["async"] else "return"
            out.append("    } catch (const HostFault& f) {")
            out.append(f"      {ret} fault_as_error<{v}, {e}>(f);")
            out.append("    }")
        out.append("  }")
    out += [" private:", f"  HostDelegateProxy<{n}Vtable> proxy_;", "};",
            "template <>",
            f"inline std::shared_ptr<{cls}> make_host_proxy<{cls}>(uint64_t handle) {{",
            f"  return std::make_shared<Host{n}>(handle);", "}", ""]
    return out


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


# ---------------------------------------------------------------- exports_gen.cpp

def gen_exports(cat):
    em = Emitter(cat)
    out = ["// Generated by tools/gen_exports.py from src/ffi/catalogue. Do not edit.",
           '#include "ffi/types_gen.h"', '#include "ffi/frame.h"']
    if cat.boundary.get("futures"):
        out.append('#include "ffi/future.h"')
    if any(c["async"] for c in cat.callables):
        out.append('#include "ffi/async_export.h"')
    if cat.callbacks:
        out.append('#include "ffi/callback.h"')
    for h in cat.headers:
        out.append(f'#include "{h}"')
    out += ["", "using namespace ::zv::ffi;", ""]

    for ns in cat.namespaces:
        out += gen_boundary(cat, ns)
    for c in cat.callables:
        out += gen_callable(em, c)
    for o in cat.objects:
        t = f"::zv::ffi::{o['name']}"
        ln = lower_name(o["name"])
        out.append(f"ZV_EXPORT uint64_t {o['ns']}_fn_clone_{ln}(uint64_t handle, CallStatus*) {{")
        out.append(f"  return Arc<{t}>::clone_handle(handle);\n}}")
        out.append(f"ZV_EXPORT void {o['ns']}_fn_free_{ln}(uint64_t handle, CallStatus*) {{")
        out.append(f"  Arc<{t}>::free_handle(handle);\n}}")
    for cb in cat.callbacks:
        n = cb["name"]
        ln = lower_name(n)
        cls = em.callback_class(n)
        out.append(f"ZV_EXPORT uint64_t {cb['ns']}_fn_clone_{ln}(uint64_t handle, CallStatus* out_status) {{")
        out.append(f"  return clone_callback_handle<{cls}>(handle, out_status);\n}}")
        out.append(f"ZV_EXPORT void {cb['ns']}_fn_free_{ln}(uint64_t handle, CallStatus* out_status) {{")
        out.append(f"  free_callback_handle<{cls}>(handle, out_status);\n}}")
        out.append(f"ZV_EXPORT void {cb['ns']}_fn_init_callback_vtable_{ln}(const {n}Vtable* vtable) {{")
        out.append(f"  g_vtable_{ln}.store(vtable, std::memory_order_release);\n}}")
    out.append("")
    out += gen_meta(cat)
    return "\n".join(out) + "\n"


def gen_boundary(cat, ns):
    out = [f"// ---- namespace {ns}",
           f"ZV_EXPORT uint32_t ffi_{ns}_contract_version(void) {{ return {CONTRACT_VERSION}; }}",
           f"ZV_EXPORT ValueBuffer ffi_{ns}_buffer_alloc(uint64_t size, CallStatus* out_status) {{",
           "  return buffer_alloc(size, out_status);\n}",
           f"ZV_EXPORT ValueBuffer ffi_{ns}_buffer_from_bytes(HostBytes bytes, CallStatus* out_status) {{",
           "  return buffer_from_bytes(bytes, out_status);\n}",
           f"ZV_EXPORT void ffi_{ns}_buffer_free(ValueBuffer buf, CallStatus* out_status) {{",
           "  buffer_free(buf, out_status);\n}",
           f"ZV_EXPORT ValueBuffer ffi_{ns}_buffer_reserve(ValueBuffer buf, uint64_t additional, "
           "CallStatus* out_status) {",
           "  return buffer_reserve(buf, additional, out_status);\n}"]
    if cat.boundary.get("futures"):
        for k in FUTURE_KINDS:
            ct = FUTURE_CTYPE[k]
            ret = "" if k == "void" else "return "
            out.append(f"ZV_EXPORT void ffi_{ns}_future_poll_{k}(uint64_t handle, ZvFutureContinuation callback, "
                       "uint64_t data) {")
            out.append("  future_poll(handle, callback, data);\n}")
            out.append(f"ZV_EXPORT {ct} ffi_{ns}_future_complete_{k}(uint64_t handle, CallStatus* out_status) {{")
            out.append(f"  {ret}future_complete<{ct}>(handle, out_status);\n}}")
            out.append(f"ZV_EXPORT void ffi_{ns}_future_cancel_{k}(uint64_t handle) {{ future_cancel(handle); }}")
            out.append(f"ZV_EXPORT void ffi_{ns}_future_free_{k}(uint64_t handle) {{ future_free(handle); }}")
    out.append("")
    return out


def lift_expr(em, t, cname):
    """Expression that lifts argument `cname` (already adopted) to its C++ type."""
    cat = em.cat.category(t)
    cpp = em.cpp(t)
    if t.kind == "scalar":
        return f"from_c<{cpp}>({cname})"
    if cat == "object":
        return f"require_object(h_{cname})"
    if cat == "callback":
        return f"c_{cname}.lift()"
    return f"lift<{cpp}>(b_{cname})"


def gen_callable(em, c):
    out = []
    ret, sig = em.c_signature(c)
    err = em.cpp(c["error_type"]) if c["error_type"] else "void"
    args = ([{"name": "self", "type": Type("named", c["owner"]["name"])}] if c["kind"] == "method" else []) \
        + c["args"]
    out.append(f"ZV_EXPORT {ret} {sig} {{")
    # Take every argument over first, so each is released whatever happens.
    for a in args:
        cat = em.cat.category(a["type"])
        if a["type"].kind != "scalar" and cat == "object":
            out.append(f"  auto h_{a['name']} = adopt_handle<::zv::ffi::{a['type'].name}>({a['name']});")
        elif cat == "callback":
            out.append(f"  TakenCallback<{em.callback_class(a['type'].name)}> c_{a['name']}({a['name']});")
        elif em.c_type(a["type"]) == "ValueBuffer":
            out.append(f"  ArgBuf b_{a['name']}({a['name']});")
    lifts = []
    for a in args:
        name = a["name"]
        lifts.append(f"    auto a_{name} = lift_arg(\"{name}\", [&] {{ return {lift_expr(em, a['type'], name)}; }});")
    call_args = ", ".join(f"std::move(a_{a['name']})" for a in args)
    target = f"::zv::ffi::impl::{impl_name(c)}"
    if c["is_callback"]:  # a library implementation behind an even handle
        call_args = ", ".join(f"std::move(a_{a['name']})" for a in c["args"])
        target = f"a_self->{c['name']}"
        if c["async"] and not c["result_type"] and not c["error_type"]:
            target = f"as_unit(a_self->{c['name']}({call_args}))"
            call_args = None

    if c["async"]:
        kind = em.future_kind(c["result_type"])
        out.append(f"  return start_async<{FUTURE_CTYPE[kind]}, {err}, {em.value_type(c)}>(\"{c['ns']}\", "
                   f"[&]() {{")
        out += lifts
        captures = ", ".join(f"a_{a['name']} = std::move(a_{a['name']})" for a in args)
        invoke = target if call_args is None else f"{target}({call_args})"
        out.append(f"    return [{captures}]() mutable {{ return {invoke}; }};")
        out.append("  });")
        out.append("}")
    else:
        zero = "kEmptyBuffer" if ret == "ValueBuffer" else ("" if ret == "void" else f"{ret}{{}}")
        out.append(f"  return call_sync<{ret}, {err}>(out_status, [&]() -> {ret} {{")
        out += lifts
        call = f"{target}({call_args})"
        if c["error_type"]:
            out.append(f"    auto r = {call};")
            out.append(f"    if (!r.ok()) {{ set_failure(out_status, 1, lower<{err}>(r.error())); return {zero}; }}")
            if c["result_type"]:
                out.append(f"    return to_c(std::move(*r));")
        elif c["result_type"]:
            out.append(f"    return to_c({call});")
        else:
            out.append(f"    {call};")
        out.append("  });")
        out.append("}")

    # The ffibuffer variant.
    out.append(f"ZV_EXPORT void ffibuffer_{export_name(c)}(const uint64_t* args, uint64_t* results) {{")
    pos = 0
    call = []
    for a in args:
        ct = em.c_type(a["type"])
        if ct == "ValueBuffer":
            call.append(f"elem_buffer(args + {pos})")
            pos += 3
        else:
            call.append(f"elem<{ct}>(args + {pos})")
            pos += 1
    if c["async"]:
        out.append(f"  put_elem<uint64_t>(results, {export_name(c)}({', '.join(call)}));")
    else:
        out.append("  CallStatus status{0, kEmptyBuffer};")
        call.append("&status")
        invoke = f"{export_name(c)}({', '.join(call)})"
        rpos = 0
        if ret == "void":
            out.append(f"  {invoke};")
        elif ret == "ValueBuffer":
            out.append(f"  put_elem_buffer(results, {invoke});")
            rpos = 3
        else:
            out.append(f"  put_elem<{ret}>(results, {invoke});")
            rpos = 1
        out.append(f"  put_elem_status(results + {rpos}, status);")
    out.append("}")
    out.append(f"ZV_EXPORT uint16_t {checksum_name(c)}(void) {{ return {checksum(em, c)}; }}")
    out.append("")
    return out


def signature_text(em, c):
    parts = [c["ns"], c["kind"], c["owner"]["name"] if c["owner"] else "", c["name"],
             "async" if c["async"] else "sync"]
    parts += [f"{a['name']}:{a['type']}" for a in c["args"]]
    parts += [f"->{c['result_type'] or ''}", f"!{c['error_type'] or ''}"]
    return "|".join(parts)


def checksum(em, c):
    """The pinned value from checksums.toml, else one derived from the signature."""
    pinned = em.cat.pinned.get(checksum_name(c))
    if pinned is not None:
        return int(pinned)
    h = 0x811C9DC5
    for b in signature_text(em, c).encode():
        h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
    return (h ^ (h >> 16)) & 0xFFFF


# ---------------------------------------------------------------- interface descriptions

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


# ---------------------------------------------------------------- header and symbols

def all_symbols(cat):
    em = Emitter(cat)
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
    del em
    return sorted(syms)


def c_comment(text, indent=""):
    """A C block comment holding `text`, wrapped to 100 columns."""
    text = " ".join(text.replace("*/", "* /").split())
    lines = textwrap.wrap(text, 100 - len(indent) - 3) or [""]
    if len(lines) == 1:
        return [f"{indent}/* {lines[0]} */"]
    return [f"{indent}/* {lines[0]}"] + [f"{indent}   {line}" for line in lines[1:-1]] + \
        [f"{indent}   {lines[-1]} */"]


def callable_doc(c, in_table=False):
    if c["doc"]:
        return c["doc"]
    owner = c["owner"]["name"] if c["owner"] else None
    if c["is_callback"]:
        where = "" if in_table else ", called on a library-side object (an even handle)"
        return f"{owner}.{c['name']}: entry {c['index']} of the {owner} table{where}."
    return f"{owner + '.' if owner else ''}{c['name']}."


def gen_header(cat, file_name, version):
    em = Emitter(cat)
    guard = re.sub(r"[^A-Za-z0-9]", "_", file_name).upper()
    prefix = re.sub(r"[^A-Za-z0-9]", "_", os.path.splitext(file_name)[0]).upper()
    major, minor, patch = (version.split(".") + ["0", "0"])[:3]
    out = ["/* Generated by tools/gen_exports.py from src/ffi/catalogue. Do not edit. */",
           f"#ifndef {guard}", f"#define {guard}", "", '#include "zorvane_ffi_abi.h"', ""]
    out += c_comment("The version of the library this header belongs to; the build_version export "
                     "returns the same text.")
    out += [f"#define {prefix}_VERSION_MAJOR {int(major)}", f"#define {prefix}_VERSION_MINOR {int(minor)}",
            f"#define {prefix}_VERSION_PATCH {int(patch)}", f'#define {prefix}_VERSION "{version}"']
    out += c_comment("The contract version that every namespace's contract-version export returns; "
                     "bindings compare it with the one they were generated for before any other call.")
    out += [f"#define {prefix}_CONTRACT_VERSION {CONTRACT_VERSION}", ""]
    out += ["#ifdef __cplusplus", 'extern "C" {', "#endif", ""]
    for ns, info in cat.namespaces.items():
        out += c_comment(f"namespace {ns}" + (f": {info['doc']}" if info.get("doc") else ""))
        out += c_comment(f"Contract version: returns {prefix}_CONTRACT_VERSION.")
        out.append(f"uint32_t ffi_{ns}_contract_version(void);")
        out += c_comment("Buffers: allocate, copy from host bytes, free and grow the ValueBuffers that "
                         "carry serialized values. Any namespace's buffer exports serve every buffer.")
        out.append(f"ValueBuffer ffi_{ns}_buffer_alloc(uint64_t size, CallStatus* out_status);")
        out.append(f"ValueBuffer ffi_{ns}_buffer_from_bytes(HostBytes bytes, CallStatus* out_status);")
        out.append(f"void ffi_{ns}_buffer_free(ValueBuffer buf, CallStatus* out_status);")
        out.append(f"ValueBuffer ffi_{ns}_buffer_reserve(ValueBuffer buf, uint64_t additional, "
                   "CallStatus* out_status);")
        if cat.boundary.get("futures"):
            out += c_comment("Futures, one set per result kind: poll with a continuation until it "
                             "reports 0 (ready; 1 means poll again), then complete once and free once. "
                             "cancel abandons the operation; complete then reports code 3.")
            for k in FUTURE_KINDS:
                out.append(f"void ffi_{ns}_future_poll_{k}(uint64_t handle, ZvFutureContinuation callback, "
                           "uint64_t data);")
                out.append(f"{FUTURE_CTYPE[k]} ffi_{ns}_future_complete_{k}(uint64_t handle, "
                           "CallStatus* out_status);")
                out.append(f"void ffi_{ns}_future_cancel_{k}(uint64_t handle);")
                out.append(f"void ffi_{ns}_future_free_{k}(uint64_t handle);")
        out.append("")
    if cat.callbacks:
        out += c_comment("Callback interfaces: the host implements each with a table of function "
                         "pointers (free, clone, then one entry per method) and registers it once.")
        out.append("")
    for cb in cat.callbacks:
        n = cb["name"]
        out += c_comment(f"{n}: {cb['doc']}" if cb["doc"] else n)
        out.append(f"typedef struct {n}Vtable {{")
        out.append("  void (*free)(uint64_t handle);")
        out.append("  uint64_t (*clone)(uint64_t handle);")
        for m in cb.get("method", []):
            out += c_comment(callable_doc(m, in_table=True), "  ")
            out.append(f"  void (*{m['name']})({vtable_params(em, m)});")
        out.append(f"}} {n}Vtable;")
        out.append(f"void {cb['ns']}_fn_init_callback_vtable_{lower_name(n)}(const {n}Vtable* vtable);")
        out.append("")
    out += c_comment("Callables. Each has an ffibuffer_ variant that takes its arguments and returns "
                     "its results as arrays of 64-bit words, and a checksum export whose fixed value "
                     "bindings compare with their own before they use the callable. Asynchronous "
                     "callables return the handle of a future.")
    out.append("")
    for c in cat.callables:
        ret, sig = em.c_signature(c)
        out += c_comment(callable_doc(c))
        out.append(f"{ret} {sig};")
        out.append(f"void ffibuffer_{export_name(c)}(const uint64_t* args, uint64_t* results);")
        out.append(f"uint16_t {checksum_name(c)}(void);")
    out.append("")
    if cat.objects or cat.callbacks:
        out += c_comment("Object handles: clone adds a reference to the object, free drops one; "
                         "the last free destroys it. Every call that takes a handle consumes one reference.")
    for o in cat.objects + cat.callbacks:
        ln = lower_name(o["name"])
        out.append(f"uint64_t {o['ns']}_fn_clone_{ln}(uint64_t handle, CallStatus* out_status);")
        out.append(f"void {o['ns']}_fn_free_{ln}(uint64_t handle, CallStatus* out_status);")
    out.append("")
    out += c_comment("Interface descriptions: one data record per item, read by binding generators.")
    for sym, data in meta_records(cat):
        out.append(f"extern const uint8_t {sym}[{len(data)}];")
    out += ["", "#ifdef __cplusplus", "}", "#endif", "", "#endif", ""]
    return "\n".join(out)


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
        write_if_changed(os.path.join(args.out, "symbols.txt"), "\n".join(symbols) + "\n")
        # Linker version script: exactly these symbols leave the library.
        write_if_changed(os.path.join(args.out, "exports.map"),
                         "{\n  global:\n" + "".join(f"    {s};\n" for s in symbols) + "  local:\n    *;\n};\n")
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
