"""The public C header: version macros, the boundary families, the callback tables,
the callables and the interface descriptions."""

import os
import re
import textwrap

from .model import CONTRACT_VERSION, FUTURE_CTYPE, FUTURE_KINDS, Emitter, checksum_name, export_name, lower_name, vtable_params
from .records import meta_records


def clean(text):
    """One paragraph of comment text: whitespace folded, nothing that opens or closes a comment."""
    return " ".join(text.replace("*/", "* /").replace("/*", "/ *").split())


def c_comment(text, indent=""):
    """A C block comment holding `text`, wrapped to 100 columns."""
    text = clean(text)
    lines = textwrap.wrap(text, 100 - len(indent) - 3) or [""]
    if len(lines) == 1:
        return [f"{indent}/* {lines[0]} */"]
    return [f"{indent}/* {lines[0]}"] + [f"{indent}   {line}" for line in lines[1:-1]] + \
        [f"{indent}   {lines[-1]} */"]


def c_block(items, indent=""):
    """A C block comment of several paragraphs, within 100 columns. An item is a text, or
    (text, lead): a list item set in by `lead` columns whose continuation lines are set in
    two more."""
    rows = []
    for item in items:
        text, lead, hang = (item, 0, 0) if isinstance(item, str) else (item[0], item[1], item[1] + 2)
        rows += textwrap.wrap(clean(text), 100 - len(indent) - 6, initial_indent=" " * lead,
                              subsequent_indent=" " * hang, break_on_hyphens=False) or [""]
    if len(rows) == 1:
        return [f"{indent}/* {rows[0]} */"]
    return [f"{indent}/* {rows[0]}"] + [f"{indent}   {row}" for row in rows[1:-1]] + \
        [f"{indent}   {rows[-1]} */"]


def sentence(text):
    text = text.strip()
    return text if not text or text[-1] in ".!?" else text + "."


def field_text(f):
    """name: type, with the binding's default and the field's documentation."""
    text = f"{f['name']}: {f['type']}"
    if f.get("default") is not None:
        text += f" (default {f['default']})"
    if f.get("doc"):
        text += f" - {sentence(f['doc'])}"
    return text


def arguments_text(c):
    args = ([f"self: {c['owner']['name']}"] if c["kind"] == "method" else []) + \
        [field_text(a) for a in c["args"]]
    return "Arguments: " + ("; ".join(args) if args else "none") + "."


def error_text(c, code="code 1"):
    if not c["error_type"]:
        return "No declared error."
    return f"Error ({code}): {c['error_type']}."


def callable_items(em, c):
    """The comment of an exported callable: its text, then its arguments, result and error by
    type name and, for an asynchronous one, the future family that completes it."""
    items = [sentence(c["doc"])] if c["doc"] else []
    items.append(arguments_text(c))
    items.append(f"Result: {c['result_type'] or 'none'}. {error_text(c)}")
    if c["async"]:
        k = em.future_kind(c["result_type"])
        items.append(f"Asynchronous: returns a future handle for ffi_{c['ns']}_future_poll_{k}, "
                     f"ffi_{c['ns']}_future_complete_{k} and ffi_{c['ns']}_future_free_{k} "
                     f"(ffi_{c['ns']}_future_cancel_{k} abandons it).")
    return items


def table_entry_items(em, m):
    """The comment of a callback table entry: its text, arguments, result and error."""
    items = [sentence(m["doc"])] if m["doc"] else []
    items.append(arguments_text({**m, "kind": "func"}))
    if m["async"]:
        form = "HostCallResult" if m["result_type"] else "HostCallResultVoid"
        result = f"Result: {m['result_type']}, as the return_value of the {form}" if m["result_type"] else \
            f"Result: none ({form})"
        items.append(f"{result}. {error_text(m, 'status code 1')} Asynchronous: call complete(data, result) "
                     "exactly once, from any thread, also before the entry returns.")
    else:
        result = f"Result: {m['result_type']}, in *out_return" if m["result_type"] else "Result: none"
        items.append(f"{result}. {error_text(m, 'status code 1')}")
    return items


def type_items(cat, category, item):
    """The one description of a record, enumeration, error or custom type."""
    name, doc = item["name"], sentence(item.get("doc", ""))
    if category == "record":
        items = [f"Record {name}: its fields in order." + (f" {doc}" if doc else "")]
        items += [(field_text(f), 2) for f in item["fields"]] or [("no fields", 2)]
        return items
    if category == "custom":
        return [f"Custom type {name}: encoded as {item['builtin']}." + (f" {doc}" if doc else "")]
    word = "Error" if item["is_error"] else "Enumeration"
    if item["flat"]:
        form = "the i32 case index, then the case's display text as a string"
    elif any(c["fields"] for c in item["cases"]):
        form = "the i32 case index, then the case's fields in order"
    else:
        form = "the i32 case index"
    items = [f"{word} {name}: {form}." + (f" {doc}" if doc else "")]
    for i, c in enumerate(item["cases"], 1):
        text = f"{i} {c['name']}"
        if c["fields"]:
            text += " { " + "; ".join(field_text(f) for f in c["fields"]) + " }"
        if c.get("doc"):
            text += f" - {sentence(c['doc'])}"
        items.append((text, 2))
    return items


def gen_header(cat, file_name, version):
    em = Emitter(cat)
    guard = re.sub(r"[^A-Za-z0-9]", "_", file_name).upper()
    prefix = re.sub(r"[^A-Za-z0-9]", "_", os.path.splitext(file_name)[0]).upper()
    major, minor, patch = (version.split(".") + ["0", "0"])[:3]
    out = ["/* SPDX-License-Identifier: Apache-2.0 */",
           "/* Generated by tools/gen_exports.py from src/ffi/catalogue. Do not edit. */",
           f"#ifndef {guard}", f"#define {guard}", ""]
    out += c_block(["The C interface, export by export. The rules every call follows (threads, "
                    "continuations, call status, buffers, handles, callback tables, value encoding) "
                    "are in zorvane_ffi_abi.h. A type named below is described once, under \"Types\"; "
                    "string, bytes, duration, optional<T>, list<T>, map<K,V> and the numbers are "
                    "encoded as zorvane_ffi_abi.h says."])
    out += ['#include "zorvane_ffi_abi.h"', ""]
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
                         "carry serialized values. Any namespace's buffer exports serve every buffer. "
                         "alloc gives size zero bytes; from_bytes copies the slice; reserve consumes the "
                         "buffer and returns one with the same contents and room for additional more "
                         "bytes (its data pointer may differ).")
        out.append(f"ValueBuffer ffi_{ns}_buffer_alloc(uint64_t size, CallStatus* out_status);")
        out.append(f"ValueBuffer ffi_{ns}_buffer_from_bytes(HostBytes bytes, CallStatus* out_status);")
        out.append(f"void ffi_{ns}_buffer_free(ValueBuffer buf, CallStatus* out_status);")
        out.append(f"ValueBuffer ffi_{ns}_buffer_reserve(ValueBuffer buf, uint64_t additional, "
                   "CallStatus* out_status);")
        if cat.boundary.get("futures"):
            out += c_comment("Futures, one set per result kind (the kind each asynchronous callable names): "
                             "poll with a continuation until it reports ZORVANE_FFI_POLL_READY, then "
                             "complete once and free once. cancel abandons the operation; complete then "
                             "reports ZORVANE_FFI_CALL_CANCELLED. Any namespace's set serves every future.")
            for k in FUTURE_KINDS:
                out.append(f"void ffi_{ns}_future_poll_{k}(uint64_t handle, ZvFutureContinuation callback, "
                           "uint64_t data);")
                out.append(f"{FUTURE_CTYPE[k]} ffi_{ns}_future_complete_{k}(uint64_t handle, "
                           "CallStatus* out_status);")
                out.append(f"void ffi_{ns}_future_cancel_{k}(uint64_t handle);")
                out.append(f"void ffi_{ns}_future_free_{k}(uint64_t handle);")
        out.append("")
    described = [("record", r) for r in cat.records] + [("enum", e) for e in cat.enums] + \
        [("error", e) for e in cat.errors] + [("custom", c) for c in cat.customs]
    if described:
        out += c_block(["Types: every record, enumeration, error and custom type that a callable or a "
                        "table entry names, described once. They cross inside ValueBuffers, encoded as "
                        "zorvane_ffi_abi.h says; object and callback-interface types cross as handles."])
        out.append("")
        for category, item in described:
            out += c_block(type_items(cat, category, item))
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
            out += c_block(table_entry_items(em, m), "  ")
            out.append(f"  void (*{m['name']})({vtable_params(em, m)});")
        out.append(f"}} {n}Vtable;")
        out.append(f"void {cb['ns']}_fn_init_callback_vtable_{lower_name(n)}(const {n}Vtable* vtable);")
        out.append("")
    out += c_comment("Callables. Each has an ffibuffer_ variant that takes its arguments and returns "
                     "its results as arrays of 64-bit words, and a checksum export whose fixed value "
                     "bindings compare with their own before they use the callable. Asynchronous "
                     "callables return the handle of a future. A method's self is the handle of its "
                     "object, consumed like every handle argument; the methods of a callback interface "
                     "take an even handle (a library object, run directly) or an odd one (a host "
                     "object, called back through its registered table).")
    out.append("")
    for c in cat.callables:
        ret, sig = em.c_signature(c)
        out += c_block(callable_items(em, c))
        out.append(f"{ret} {sig};")
        out.append(f"void ffibuffer_{export_name(c)}(const uint64_t* args, uint64_t* results);")
        out.append(f"uint16_t {checksum_name(c)}(void);")
    out.append("")
    if cat.objects or cat.callbacks:
        out += c_comment("Object handles: clone adds a reference to the object, free drops one; "
                         "the last free destroys it. Every call that takes a handle consumes one reference. "
                         "The clone and free exports of a callback interface serve even handles only.")
    for o in cat.objects + cat.callbacks:
        ln = lower_name(o["name"])
        kind = "callback interface" if o in cat.callbacks else "object"
        out += c_comment(f"{o['name']} ({kind})" + (f": {o['doc']}" if o.get("doc") else "."))
        out.append(f"uint64_t {o['ns']}_fn_clone_{ln}(uint64_t handle, CallStatus* out_status);")
        out.append(f"void {o['ns']}_fn_free_{ln}(uint64_t handle, CallStatus* out_status);")
    out.append("")
    out += c_comment("Interface descriptions: one data record per item, read by binding generators.")
    for sym, data in meta_records(cat):
        out.append(f"extern const uint8_t {sym}[{len(data)}];")
    out += ["", "#ifdef __cplusplus", "}", "#endif", "", "#endif", ""]
    return "\n".join(out)
