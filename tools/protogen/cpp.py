"""C++ emitter: message structs, enumerations, binary codec and debug texts.

Writes, into the output directory:
  messages.h        enumerations, structs, codec and debug-text declarations
  messages_codec.cc encoded_len, encode and decode of every message
  messages_debug.cc debug texts of the messages reachable from the `debug` roots
"""

import os

from . import schema as S

NS = "zv::proto"
Q = "::zv::proto::"

CPP_KEYWORDS = set("""
alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t char32_t
class compl concept const consteval constexpr constinit const_cast continue co_await co_return co_yield
decltype default delete do double dynamic_cast else enum explicit export extern false float for friend
goto if inline int long mutable namespace new noexcept not not_eq nullptr operator or or_eq private
protected public register reinterpret_cast requires return short signed sizeof static static_assert
static_cast struct switch template this thread_local throw true try typedef typeid typename union
unsigned using virtual void volatile wchar_t while xor xor_eq
""".split())

# Field names printed with a raw-identifier prefix in error and debug texts.
RAW_PREFIXED = {"type", "final"}

SCALAR_CPP = {
    "string": "std::string",
    "bytes": "::zv::Bytes",
    "bool": "bool",
    "int32": "std::int32_t",
    "uint32": "std::uint32_t",
    "int64": "std::int64_t",
    "uint64": "std::uint64_t",
    "float": "float",
    "double": "double",
}

WIRE_TYPE = {
    "string": 2, "bytes": 2, "message": 2,
    "bool": 0, "int32": 0, "uint32": 0, "int64": 0, "uint64": 0, "enum": 0,
    "float": 5, "double": 1,
}

WIRE_TYPE_NAME = {0: "Varint", 1: "SixtyFourBit", 2: "LengthDelimited", 5: "ThirtyTwoBit"}


def cpp_name(dotted):
    return dotted.replace(".", "_")


def member(name):
    return name + "_" if name in CPP_KEYWORDS else name


def text_name(name):
    """A field or oneof name as texts print it."""
    return "r#" + name if name in RAW_PREFIXED else name


def camel(name):
    return "".join(p[:1].upper() + p[1:] for p in name.split("_"))


def type_cpp(t):
    if t.scalar:
        return SCALAR_CPP[t.scalar]
    return Q + cpp_name(t.spelled)


def field_cpp(f):
    base = type_cpp(f.type)
    if f.is_map:
        return f"std::map<{type_cpp(f.key_type)}, {base}>"
    if f.is_repeated:
        return f"std::vector<{base}>"
    if f.is_optional or f.type.is_message:
        return f"std::optional<{base}>"
    return base


def default_init(f):
    if f.is_map or f.is_repeated or f.is_optional or f.type.is_message:
        return ""
    k = f.type.kind
    if k in ("string", "bytes"):
        return ""
    if k == "bool":
        return " = false"
    if k == "float":
        return " = 0.0f"
    if k == "double":
        return " = 0.0"
    if k == "enum":
        return "{}"
    return " = 0"


def key_bytes(tag, wt):
    k = (tag << 3) | wt
    out = []
    while True:
        b = k & 0x7F
        k >>= 7
        if k:
            out.append(b | 0x80)
        else:
            out.append(b)
            return out


class Emitter:
    def __init__(self, schema):
        self.s = schema
        self.order = S.dependency_order(schema)
        roots = [a for args in schema.directive_args("debug") for a in args]
        self.debug_msgs = S.reachable(schema, roots) if roots else []
        self.debug_names = {m.name for m in self.debug_msgs}
        self.kind_roots = [schema.messages[r] for r in roots
                           if len(schema.messages[r].items) == 1 and isinstance(schema.messages[r].items[0], S.Oneof)]
        self._check_names()

    def _check_names(self):
        for m in self.s.messages.values():
            nested = [n.rsplit(".", 1)[1] for n in list(self.s.messages) + list(self.s.enums)
                      if n.rsplit(".", 1)[0] == m.name and "." in n]
            scopes = [camel(o.name) for o in m.oneofs]
            for o in m.oneofs:
                if camel(o.name) in [c.name for c in o.members]:
                    raise S.SchemaError(f"{o.where}: a case of {o.name} is named like the oneof")
            names = nested + scopes + [member(f.name) for f in m.fields] + [member(o.name) for o in m.oneofs]
            names += [member(f.name) + "_or_default" for f in self.enum_fields(m)]
            if len(set(names)) != len(names):
                raise S.SchemaError(f"{m.where}: names clash inside {m.name}: {sorted(names)}")

    @staticmethod
    def enum_fields(m):
        return [f for f in m.fields if f.type.is_enum and not f.is_repeated and not f.is_optional and not f.is_map]

    # ---- header ------------------------------------------------------------------

    def header(self):
        o = []
        w = o.append
        w("// Generated from src/protocol/schema by tools/protogen. Do not edit.")
        w("#pragma once")
        w("")
        for inc in ("cstddef", "cstdint", "map", "optional", "string", "string_view", "variant", "vector"):
            w(f"#include <{inc}>")
        w("")
        w('#include "base/bytes.h"')
        w('#include "base/result.h"')
        w('#include "protocol/decode_error.h"')
        w("")
        w(f"namespace {NS} {{")
        w("")
        w("// ---- enumerations ----")
        for e in self.s.enums.values():
            self.emit_enum(w, e)
        w("// ---- messages ----")
        for m in self.order:
            w(f"struct {cpp_name(m.name)};")
        w("")
        for m in self.order:
            self.emit_struct(w, m)
        for sc in self.s.scopes():
            w(f"struct {cpp_name(sc)} {{")
            for n in list(self.s.enums) + list(self.s.messages):
                if n.rsplit(".", 1)[0] == sc and "." in n:
                    w(f"  using {n.rsplit('.', 1)[1]} = {cpp_name(n)};")
            w("};")
            w("")
        w("// ---- binary codec ----")
        w("// encoded_len: the body's size in bytes. encode: exactly that many bytes, one")
        w("// allocation. decode<T>: the message, or the first error; `bytes` fields share")
        w("// the input's storage.")
        w("template <class T>")
        w("Result<T, DecodeError> decode(const Bytes& input);")
        w("")
        for m in self.order:
            c = cpp_name(m.name)
            w(f"std::size_t encoded_len(const {c}& m);")
            w(f"Bytes encode(const {c}& m);")
            w(f"template <>")
            w(f"Result<{c}, DecodeError> decode<{c}>(const Bytes& input);")
        w("")
        if self.debug_msgs:
            w("// ---- debug texts ----")
            for m in self.debug_msgs:
                w(f"std::string debug_text(const {cpp_name(m.name)}& m);")
            for m in self.kind_roots:
                w(f"// The set case's name; nullopt when no case is set.")
                w(f"std::optional<std::string_view> kind_name(const {cpp_name(m.name)}& m) noexcept;")
            w("")
        w("// Every message: X(C++ name, protocol name).")
        w("#define ZV_PROTO_MESSAGES(X) \\")
        for m in self.order:
            w(f'  X({cpp_name(m.name)}, "{m.name}") \\')
        w("")
        w(f"}}  // namespace {NS}")
        w("")
        return "\n".join(o)

    def emit_enum(self, w, e):
        c = cpp_name(e.name)
        w(f"enum class {c} : std::int32_t {{")
        for v in e.values:
            w(f"  {v.name} = {v.number},")
        w("};")
        # Name of a value (CamelCase), or nullopt when the number names none.
        w(f"constexpr std::optional<std::string_view> enum_name({c} v) noexcept {{")
        if not e.nameless and e.values:
            w("  switch (v) {")
            for v in e.values:
                w(f'    case {c}::{v.name}: return "{v.name}";')
            w("  }")
        w("  return std::nullopt;")
        w("}")
        w(f"constexpr bool is_known({c} v) noexcept {{")
        if e.values:
            w("  switch (v) {")
            for v in e.values:
                w(f"    case {c}::{v.name}:")
            w("      return true;")
            w("  }")
        w("  return false;")
        w("}")
        w(f"constexpr {c} known_or_default({c} v) noexcept {{ return is_known(v) ? v : {c}{{}}; }}")
        if any("wire" in v.attrs for v in e.values):
            w(f"constexpr std::optional<std::string_view> wire_name({c} v) noexcept {{")
            w("  switch (v) {")
            for v in e.values:
                if "wire" in v.attrs:
                    w(f'    case {c}::{v.name}: return "{v.attrs["wire"]}";')
                else:
                    w(f"    case {c}::{v.name}: break;")
            w("  }")
            w("  return std::nullopt;")
            w("}")
        w(f"// The name, or the decimal number when it names no value.")
        w(f"std::string enum_text({c} v);")
        w("")

    def emit_struct(self, w, m):
        c = cpp_name(m.name)
        w(f"struct {c} {{")
        for n in list(self.s.enums) + list(self.s.messages):
            if "." in n and n.rsplit(".", 1)[0] == m.name:
                w(f"  using {n.rsplit('.', 1)[1]} = {cpp_name(n)};")
        for item in m.items:
            if isinstance(item, S.Oneof):
                sc = camel(item.name)
                w(f"  // Oneof `{item.name}`: variant index k > 0 is the k-th case below.")
                w(f"  struct {sc} {{")
                for mem in item.members:
                    w(f"    struct {mem.name} {{")
                    w(f"      {type_cpp(mem.type)} value{default_init(mem)};")
                    w(f"      friend bool operator==(const {mem.name}&, const {mem.name}&) = default;")
                    w("    };")
                w("  };")
                alts = ", ".join(["std::monostate"] + [f"{sc}::{mem.name}" for mem in item.members])
                w(f"  std::variant<{alts}> {member(item.name)};")
            else:
                w(f"  {field_cpp(item)} {member(item.name)}{default_init(item)};")
        for f in self.enum_fields(m):
            w(f"  // The stored value when it names a case, else the 0 case.")
            w(f"  {type_cpp(f.type)} {member(f.name)}_or_default() const noexcept {{ return known_or_default({member(f.name)}); }}")
        w(f"  friend bool operator==(const {c}&, const {c}&) = default;")
        w("};")
        w("")

    # ---- codec -------------------------------------------------------------------

    def codec(self):
        o = []
        w = o.append
        w("// Generated from src/protocol/schema by tools/protogen. Do not edit.")
        w('#include "protocol/messages.h"')
        w("")
        w("#include <cassert>")
        w("")
        w('#include "protocol/wire.h"')
        w("")
        w(f"namespace {NS} {{")
        w("")
        w("namespace {")
        w("")
        w("using ::zv::proto::WireType;")
        w("")
        for m in self.order:
            c = cpp_name(m.name)
            w(f"std::size_t body_len(const {c}& m);")
            w(f"std::uint8_t* write_body(std::uint8_t* at, const {c}& m);")
            w(f"bool merge_fields(wire::Decoder& d, {c}& m, const std::uint8_t* limit, int budget);")
        w("")
        w("template <class M>")
        w("bool merge_nested(wire::Decoder& d, WireType wt, int budget, M& m) {")
        w("  const std::uint8_t* limit = nullptr;")
        w("  return d.enter_nested(wt, budget, limit) && merge_fields(d, m, limit, budget - 1) && d.leave_nested(limit);")
        w("}")
        w("")
        w("// write_body and write_nested write so that the bytes end at `at` and return")
        w("// where they start. The cursor goes by value and stays in a register: one")
        w("// reached through a reference would be reloaded after every byte stored.")
        w("template <class M>")
        w("std::uint8_t* write_nested(std::uint8_t* at, const M& m) {")
        w("  wire::Writer w(write_body(at, m));")
        w("  w.varint(static_cast<std::size_t>(at - w.p));")
        w("  return w.p;")
        w("}")
        w("")
        for m in self.order:
            self.emit_len(w, m)
            self.emit_write(w, m)
            self.emit_merge(w, m)
        w("}  // namespace")
        w("")
        for e in self.s.enums.values():
            c = cpp_name(e.name)
            w(f"std::string enum_text({c} v) {{")
            w("  if (auto n = enum_name(v)) return std::string(*n);")
            w("  return std::to_string(static_cast<std::int32_t>(v));")
            w("}")
        w("")
        for m in self.order:
            c = cpp_name(m.name)
            w(f"std::size_t encoded_len(const {c}& m) {{ return body_len(m); }}")
            w(f"Bytes encode(const {c}& m) {{")
            w("  const std::size_t n = body_len(m);")
            w("  if (n == 0) return {};")
            w("  auto buf = Bytes::uninitialized(n);")
            w("  [[maybe_unused]] const std::uint8_t* const begin = write_body(buf.data + n, m);")
            w("  assert(begin == buf.data);")
            w("  return std::move(buf.bytes);")
            w("}")
            w("template <>")
            w(f"Result<{c}, DecodeError> decode<{c}>(const Bytes& input) {{")
            w("  wire::Decoder d(input);")
            w(f"  {c} m{{}};")
            w("  if (!merge_fields(d, m, d.end, wire::kRecursionLimit)) return Err{std::move(d.error)};")
            w(f"  return Result<{c}, DecodeError>(std::move(m));")
            w("}")
        w("")
        w(f"}}  // namespace {NS}")
        w("")
        return "\n".join(o)

    # Size of one value of the field's kind (always written), as a C++ expression.
    def value_len(self, t, v):
        k = t.kind
        if k in ("string", "bytes"):
            return f"wire::len_prefixed({v}.size())"
        if k == "message":
            return f"wire::len_prefixed(body_len({v}))"
        if k == "bool":
            return "1"
        if k == "float":
            return "4"
        if k == "double":
            return "8"
        return f"wire::varint_len({self.varint_expr(t, v)})"

    @staticmethod
    def varint_expr(t, v):
        k = t.kind
        if k == "int32":
            return f"wire::from_int32({v})"
        if k == "enum":
            return f"wire::from_enum({v})"
        if k == "bool":
            return f"({v} ? 1u : 0u)"
        return f"static_cast<std::uint64_t>({v})"

    @staticmethod
    def nondefault(t, v):
        k = t.kind
        if k in ("string", "bytes"):
            return f"!{v}.empty()"
        if k == "bool":
            return v
        if k in ("float", "double"):
            return f"{v} != 0"
        if k == "enum":
            return f"{v} != {type_cpp(t)}{{}}"
        if k == "message":
            return f"!({v} == {type_cpp(t)}{{}})"
        return f"{v} != 0"

    def emit_len(self, w, m):
        c = cpp_name(m.name)
        w(f"std::size_t body_len(const {c}& m) {{")
        w("  std::size_t n = 0;")
        for item in m.wire_order():
            if isinstance(item, S.Oneof):
                w(f"  switch (m.{member(item.name)}.index()) {{")
                for i, mem in enumerate(item.members, 1):
                    kl = len(key_bytes(mem.tag, WIRE_TYPE[mem.type.kind]))
                    v = f"std::get<{i}>(m.{member(item.name)}).value"
                    w(f"    case {i}: n += {kl} + {self.value_len(mem.type, v)}; break;")
                w("    default: break;")
                w("  }")
                continue
            f = item
            fm = f"m.{member(f.name)}"
            if f.is_map:
                kl = len(key_bytes(f.tag, 2))
                kk = f.key_type
                w(f"  for (const auto& [k, v] : {fm}) {{")
                w("    std::size_t e = 0;")
                w(f"    if ({self.nondefault(kk, 'k')}) e += 1 + {self.value_len(kk, 'k')};")
                w(f"    if ({self.nondefault(f.type, 'v')}) e += 1 + {self.value_len(f.type, 'v')};")
                w(f"    n += {kl} + wire::len_prefixed(e);")
                w("  }")
            elif f.is_packed:
                kl = len(key_bytes(f.tag, 2))
                w(f"  if (!{fm}.empty()) {{")
                w("    std::size_t b = 0;")
                w(f"    for (const auto& e : {fm}) b += wire::varint_len({self.varint_expr(f.type, 'e')});")
                w(f"    n += {kl} + wire::len_prefixed(b);")
                w("  }")
            elif f.is_repeated:
                kl = len(key_bytes(f.tag, WIRE_TYPE[f.type.kind]))
                w(f"  for (const auto& e : {fm}) n += {kl} + {self.value_len(f.type, 'e')};")
            else:
                kl = len(key_bytes(f.tag, WIRE_TYPE[f.type.kind]))
                if f.is_optional or f.type.is_message:
                    w(f"  if ({fm}) n += {kl} + {self.value_len(f.type, '(*' + fm + ')')};")
                else:
                    w(f"  if ({self.nondefault(f.type, fm)}) n += {kl} + {self.value_len(f.type, fm)};")
        w("  return n;")
        w("}")
        w("")

    def write_value(self, t, v, ind):
        """Statements writing one value (backwards), without its key."""
        k = t.kind
        if k == "string":
            return [f"{ind}w.string({v});"]
        if k == "bytes":
            return [f"{ind}w.bytes({v});"]
        if k == "message":
            return [f"{ind}w.p = write_nested(w.p, {v});"]
        if k == "bool":
            return [f"{ind}w.byte({v} ? 1 : 0);"]
        if k == "float":
            return [f"{ind}w.float32({v});"]
        if k == "double":
            return [f"{ind}w.float64({v});"]
        return [f"{ind}w.varint({self.varint_expr(t, v)});"]

    @staticmethod
    def write_key(tag, wt, ind):
        return [f"{ind}w.byte(0x{b:02X});" for b in reversed(key_bytes(tag, wt))]

    def emit_write(self, w, m):
        c = cpp_name(m.name)
        w(f"std::uint8_t* write_body(std::uint8_t* at, const {c}& m) {{")
        w("  wire::Writer w(at);")
        for item in reversed(m.wire_order()):
            if isinstance(item, S.Oneof):
                w(f"  switch (m.{member(item.name)}.index()) {{")
                for i, mem in enumerate(item.members, 1):
                    v = f"std::get<{i}>(m.{member(item.name)}).value"
                    w(f"    case {i}:")
                    for line in self.write_value(mem.type, v, "      "):
                        w(line)
                    for line in self.write_key(mem.tag, WIRE_TYPE[mem.type.kind], "      "):
                        w(line)
                    w("      break;")
                w("    default: break;")
                w("  }")
                continue
            f = item
            fm = f"m.{member(f.name)}"
            if f.is_map:
                kk = f.key_type
                w(f"  for (auto it = {fm}.rbegin(); it != {fm}.rend(); ++it) {{")
                w("    std::uint8_t* const end = w.p;")
                w(f"    if ({self.nondefault(f.type, 'it->second')}) {{")
                for line in self.write_value(f.type, "it->second", "      "):
                    w(line)
                for line in self.write_key(2, WIRE_TYPE[f.type.kind], "      "):
                    w(line)
                w("    }")
                w(f"    if ({self.nondefault(kk, 'it->first')}) {{")
                for line in self.write_value(kk, "it->first", "      "):
                    w(line)
                for line in self.write_key(1, WIRE_TYPE[kk.kind], "      "):
                    w(line)
                w("    }")
                w("    w.varint(static_cast<std::size_t>(end - w.p));")
                for line in self.write_key(f.tag, 2, "    "):
                    w(line)
                w("  }")
            elif f.is_packed:
                w(f"  if (!{fm}.empty()) {{")
                w("    std::uint8_t* const end = w.p;")
                w(f"    for (auto it = {fm}.rbegin(); it != {fm}.rend(); ++it) w.varint({self.varint_expr(f.type, '*it')});")
                w("    w.varint(static_cast<std::size_t>(end - w.p));")
                for line in self.write_key(f.tag, 2, "    "):
                    w(line)
                w("  }")
            elif f.is_repeated:
                w(f"  for (auto it = {fm}.rbegin(); it != {fm}.rend(); ++it) {{")
                for line in self.write_value(f.type, "*it", "    "):
                    w(line)
                for line in self.write_key(f.tag, WIRE_TYPE[f.type.kind], "    "):
                    w(line)
                w("  }")
            else:
                if f.is_optional or f.type.is_message:
                    w(f"  if ({fm}) {{")
                    v = f"*{fm}"
                else:
                    w(f"  if ({self.nondefault(f.type, fm)}) {{")
                    v = fm
                for line in self.write_value(f.type, v, "    "):
                    w(line)
                for line in self.write_key(f.tag, WIRE_TYPE[f.type.kind], "    "):
                    w(line)
                w("  }")
        w("  return w.p;")
        w("}")
        w("")

    def merge_value(self, t, v, budget="budget"):
        """A C++ expression merging one value of the type into `v`."""
        k = t.kind
        if k == "string":
            return f"wire::merge_string(d, wt, {v})"
        if k == "bytes":
            return f"wire::merge_bytes(d, wt, {v})"
        if k == "message":
            return f"merge_nested(d, wt, {budget}, {v})"
        if k == "bool":
            return f"wire::merge_bool(d, wt, {v})"
        if k == "float":
            return f"wire::merge_float(d, wt, {v})"
        if k == "double":
            return f"wire::merge_double(d, wt, {v})"
        return f"wire::merge_varint(d, wt, {v})"

    @staticmethod
    def field_key(f):
        """The field's key as the encoder writes it."""
        wt = 2 if f.is_map or f.is_packed else WIRE_TYPE[f.type.kind]
        return key_bytes(f.tag, wt), wt

    @staticmethod
    def chain_to(ind, key, wt, tag):
        """Statements that go straight to the field with `key` when it comes next."""
        if len(key) > 2:
            return []
        cond = f"d.next_key_is<0x{key[0]:02X}>(limit)" if len(key) == 1 else \
            f"d.next_key_is<0x{key[0]:02X}, 0x{key[1]:02X}>(limit)"
        return [f"{ind}if ({cond}) {{",
                f"{ind}  wt = WireType::{WIRE_TYPE_NAME[wt]};",
                f"{ind}  goto field_{tag};",
                f"{ind}}}"]

    def emit_merge(self, w, m):
        c = cpp_name(m.name)
        mn = m.short_name
        fields = sorted(m.all_tagged(), key=lambda f: f.tag)
        w(f"bool merge_fields(wire::Decoder& d, {c}& m, const std::uint8_t* limit, int budget) {{")
        w("  while (d.p < limit) {")
        w("    std::uint32_t tag = 0;")
        w("    WireType wt = WireType::Varint;")
        w("    if (!d.read_key(tag, wt)) return false;")
        w("    switch (tag) {")
        # Fields usually arrive in tag order: each case ends by going straight to the
        # next record of the same repeated field, or to the next field, when its key
        # follows, and only otherwise back to the switch.
        chains = []
        for i, f in enumerate(fields):
            succ = [f] if f.is_repeated and not f.is_packed or f.is_map else []
            succ += fields[i + 1:i + 2]
            chains.append([g for g in succ if len(self.field_key(g)[0]) <= 2])
        targets = {g.tag for succ in chains for g in succ}
        for f, succ in zip(fields, chains):
            chain = [line for g in succ for line in self.chain_to("        ", *self.field_key(g), g.tag)]
            chain.append("        break;")
            w(f"      case {f.tag}:")
            if f.tag in targets:
                w(f"      field_{f.tag}:")
            if f.oneof is not None:
                o = f.oneof
                sc = f"{c}::{camel(o.name)}::{f.name}"
                om = f"m.{member(o.name)}"
                w("        {")
                w(f"          auto* c = std::get_if<{sc}>(&{om});")
                w(f"          if (!c) c = &{om}.emplace<{sc}>();")
                w(f'          if (!{self.merge_value(f.type, "c->value")}) return d.push("{mn}", "{text_name(o.name)}");')
                w("        }")
                for line in chain:
                    w(line)
                continue
            fm = f"m.{member(f.name)}"
            push = f'return d.push("{mn}", "{text_name(f.name)}");'
            if f.is_map:
                kt, vt = type_cpp(f.key_type), type_cpp(f.type)
                kexp = self.merge_value(f.key_type, "v", "b")
                vexp = self.merge_value(f.type, "v", "b")
                w(f"        if (!wire::merge_map_entry(d, wt, budget, {fm},")
                w(f"                [](wire::Decoder& d, WireType wt, {kt}& v, int b) {{ (void)b; return {kexp}; }},")
                w(f"                [](wire::Decoder& d, WireType wt, {vt}& v, int b) {{ (void)b; return {vexp}; }}))")
                w(f"          {push}")
            elif f.is_packed:
                w(f"        if (!wire::merge_packed(d, wt, {fm})) {push}")
            elif f.is_repeated:
                if WIRE_TYPE[f.type.kind] == 2:
                    key = (f.tag << 3) | 2
                    w(f"        wire::reserve_run(d, wt, limit, 0x{key:X}, {fm});")
                w(f"        if (!{self.merge_value(f.type, fm + '.emplace_back()')}) {push}")
            elif f.is_optional or f.type.is_message:
                w(f"        if (!{fm}) {fm}.emplace();")
                w(f"        if (!{self.merge_value(f.type, '*' + fm)}) {push}")
            else:
                w(f"        if (!{self.merge_value(f.type, fm)}) {push}")
            for line in chain:
                w(line)
        w("      default:")
        w("        if (!d.skip(tag, wt, budget)) return false;")
        w("    }")
        w("  }")
        w("  return true;")
        w("}")
        w("")

    # ---- debug texts ---------------------------------------------------------------

    def debug_value(self, t, v, ind):
        k = t.kind
        if k == "string":
            return [f"{ind}debug::append_string(o, {v});"]
        if k == "bytes":
            return [f"{ind}debug::append_bytes(o, {v});"]
        if k == "bool":
            return [f"{ind}debug::append_bool(o, {v});"]
        if k == "float":
            return [f"{ind}debug::append_float(o, {v});"]
        if k == "double":
            return [f"{ind}debug::append_double(o, {v});"]
        if k == "enum":
            return [f"{ind}append_enum(o, {v});"]
        if k == "message":
            if t.message.name not in self.debug_names:
                raise S.SchemaError(f"{t.message.where}: no debug text for {t.message.name}")
            return [f"{ind}append_debug(o, {v});"]
        return [f"{ind}debug::append_int(o, {v});"]

    def debug(self):
        o = []
        w = o.append
        w("// Generated from src/protocol/schema by tools/protogen. Do not edit.")
        w('#include "protocol/messages.h"')
        w("")
        w('#include "protocol/debug_format.h"')
        w("")
        w(f"namespace {NS} {{")
        w("")
        w("namespace {")
        w("")
        w("template <class E>")
        w("void append_enum(std::string& o, E v) {")
        w("  if (auto n = enum_name(v)) {")
        w("    o += *n;")
        w("  } else {")
        w("    debug::append_int(o, static_cast<std::int32_t>(v));")
        w("  }")
        w("}")
        w("")
        for m in self.debug_msgs:
            w(f"void append_debug(std::string& o, const {cpp_name(m.name)}& m);")
        w("")
        for m in self.debug_msgs:
            w(f"void append_debug(std::string& o, const {cpp_name(m.name)}& m) {{")
            w(f'  o += "{m.short_name} {{";')
            for i, item in enumerate(m.items):
                sep = "," if i else ""
                w(f'  o += "{sep} {text_name(item.name)}: ";')
                if isinstance(item, S.Oneof):
                    om = f"m.{member(item.name)}"
                    w(f"  switch ({om}.index()) {{")
                    w('    case 0: o += "None"; break;')
                    for j, mem in enumerate(item.members, 1):
                        w(f"    case {j}:")
                        w(f'      o += "Some({mem.name}(";')
                        for line in self.debug_value(mem.type, f"std::get<{j}>({om}).value", "      "):
                            w(line)
                        w('      o += "))";')
                        w("      break;")
                    w("    default: break;")
                    w("  }")
                    continue
                f = item
                fm = f"m.{member(f.name)}"
                if f.is_map:
                    w("  {")
                    w('    o += "{";')
                    w("    bool first = true;")
                    w(f"    for (const auto& [k, v] : {fm}) {{")
                    w('      if (!first) o += ", ";')
                    w("      first = false;")
                    for line in self.debug_value(f.key_type, "k", "      "):
                        w(line)
                    w('      o += ": ";')
                    for line in self.debug_value(f.type, "v", "      "):
                        w(line)
                    w("    }")
                    w('    o += "}";')
                    w("  }")
                elif f.is_repeated:
                    w('  o += "[";')
                    w(f"  for (std::size_t i = 0; i < {fm}.size(); ++i) {{")
                    w('    if (i) o += ", ";')
                    for line in self.debug_value(f.type, f"{fm}[i]", "    "):
                        w(line)
                    w("  }")
                    w('  o += "]";')
                elif f.is_optional or f.type.is_message:
                    w(f"  if ({fm}) {{")
                    w('    o += "Some(";')
                    for line in self.debug_value(f.type, f"*{fm}", "    "):
                        w(line)
                    w('    o += ")";')
                    w("  } else {")
                    w('    o += "None";')
                    w("  }")
                else:
                    for line in self.debug_value(f.type, fm, "  "):
                        w(line)
            w('  o += " }";')
            w("}")
            w("")
        w("}  // namespace")
        w("")
        for m in self.debug_msgs:
            c = cpp_name(m.name)
            w(f"std::string debug_text(const {c}& m) {{")
            w("  std::string o;")
            w("  append_debug(o, m);")
            w("  return o;")
            w("}")
        for m in self.kind_roots:
            c = cpp_name(m.name)
            o1 = m.items[0]
            w(f"std::optional<std::string_view> kind_name(const {c}& m) noexcept {{")
            w(f"  switch (m.{member(o1.name)}.index()) {{")
            for j, mem in enumerate(o1.members, 1):
                w(f'    case {j}: return "{mem.name}";')
            w("    default: return std::nullopt;")
            w("  }")
            w("}")
        w("")
        w(f"}}  // namespace {NS}")
        w("")
        return "\n".join(o)


def _write(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def emit(schema, out_dir):
    e = Emitter(schema)
    os.makedirs(out_dir, exist_ok=True)
    _write(os.path.join(out_dir, "messages.h"), e.header())
    _write(os.path.join(out_dir, "messages_codec.cc"), e.codec())
    _write(os.path.join(out_dir, "messages_debug.cc"), e.debug())
