"""Parser and model of the protocol schema (format: src/protocol/schema/README.md).

The model is independent of any output language; emitters (cpp.py, and later
others) read it. Unknown `key=value` attributes are kept on every item so that a
new emitter can add its own without touching the parser.
"""

import os
import re
import shlex

SCALARS = ("string", "bytes", "bool", "int32", "uint32", "int64", "uint64", "float", "double")
INTEGRAL = ("int32", "uint32", "int64", "uint64")
MAP_KEYS = ("string",) + INTEGRAL
LABELS = ("optional", "repeated")
MAX_TAG = (1 << 29) - 1


class SchemaError(Exception):
    pass


class Attrs(dict):
    """`key=value` attributes and bare flags (stored as True)."""


class EnumValue:
    def __init__(self, number, name, attrs, where):
        self.number = number
        self.name = name
        self.attrs = attrs
        self.where = where


class Enum:
    def __init__(self, name, attrs, where):
        self.name = name  # full dotted name, e.g. "LeaveRequest.Action"
        self.attrs = attrs
        self.where = where
        self.values = []

    @property
    def nameless(self):
        """Values carry C++ constants only; texts print them as numbers."""
        return bool(self.attrs.get("nameless"))

    def value_by_number(self, n):
        for v in self.values:
            if v.number == n:
                return v
        return None


class Type:
    """A field's value type: a scalar kind, an enumeration or a message."""

    def __init__(self, spelled):
        self.spelled = spelled
        self.scalar = spelled if spelled in SCALARS else None
        self.enum = None
        self.message = None

    @property
    def is_message(self):
        return self.message is not None

    @property
    def is_enum(self):
        return self.enum is not None

    @property
    def kind(self):
        """One of SCALARS, "enum" or "message"."""
        if self.scalar:
            return self.scalar
        return "enum" if self.enum else "message"

    @property
    def is_varint(self):
        return self.kind in ("bool", "enum") + INTEGRAL


class Field:
    def __init__(self, tag, name, label, type_, attrs, where):
        self.tag = tag
        self.name = name  # protocol name; for a oneof member its case name
        self.label = label  # "", "optional" or "repeated"
        self.type = type_  # Type; for a map the value type
        self.key_type = None  # Type of a map's keys
        self.attrs = attrs
        self.where = where
        self.oneof = None  # the Oneof holding this member
        self.message = None

    @property
    def is_map(self):
        return self.key_type is not None

    @property
    def is_repeated(self):
        return self.label == "repeated"

    @property
    def is_optional(self):
        return self.label == "optional"

    @property
    def is_packed(self):
        return self.is_repeated and self.type.is_varint


class Oneof:
    def __init__(self, name, attrs, where):
        self.name = name
        self.attrs = attrs
        self.where = where
        self.members = []  # in declaration order
        self.message = None

    @property
    def min_tag(self):
        return min(m.tag for m in self.members)


class Message:
    def __init__(self, name, attrs, where):
        self.name = name  # full dotted name
        self.attrs = attrs
        self.where = where
        self.items = []  # Field and Oneof in declaration order

    @property
    def short_name(self):
        """The name printed in decode errors and debug texts."""
        return self.name.rsplit(".", 1)[-1]

    @property
    def fields(self):
        return [i for i in self.items if isinstance(i, Field)]

    @property
    def oneofs(self):
        return [i for i in self.items if isinstance(i, Oneof)]

    def all_tagged(self):
        """Every field and oneof member."""
        out = []
        for i in self.items:
            out.extend(i.members if isinstance(i, Oneof) else [i])
        return out

    def wire_order(self):
        """Fields and oneofs in output order: ascending tag, a oneof at its smallest tag."""
        return sorted(self.items, key=lambda i: i.min_tag if isinstance(i, Oneof) else i.tag)


class Schema:
    def __init__(self):
        self.package = None
        self.enums = {}
        self.messages = {}
        self.directives = []  # (name, args, where) of top-level directives
        self.order = []  # messages and enums in the order read

    def directive_args(self, name):
        return [args for (n, args, _) in self.directives if n == name]

    def scopes(self):
        """Dotted prefixes that are neither messages nor enums (e.g. "Encryption")."""
        out = []
        for name in list(self.enums) + list(self.messages):
            parts = name.split(".")
            for i in range(1, len(parts)):
                p = ".".join(parts[:i])
                if p not in self.messages and p not in out:
                    out.append(p)
        return out


_IDENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
_DOTTED = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)*$")
_MAP = re.compile(r"^map<\s*([A-Za-z0-9_.]+)\s*,\s*([A-Za-z0-9_.]+)\s*>$")


def _split(line, where):
    try:
        return shlex.split(line, comments=True, posix=True)
    except ValueError as e:
        raise SchemaError(f"{where}: {e}")


def _attrs(tokens, where):
    a = Attrs()
    for t in tokens:
        if "=" in t:
            k, v = t.split("=", 1)
            a[k] = v
        elif _IDENT.match(t):
            a[t] = True
        else:
            raise SchemaError(f"{where}: bad attribute {t!r}")
    return a


def _tag(text, where):
    if not text.isdigit():
        raise SchemaError(f"{where}: expected a number, got {text!r}")
    return int(text)


def parse_file(schema, path):
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    current = None  # Message or Enum
    oneof = None
    for lineno, raw in enumerate(lines, 1):
        where = f"{path}:{lineno}"
        # Keep a map type in one token: "map<string, string>" -> "map<string,string>".
        line = re.sub(r"map<\s*([^,>]+?)\s*,\s*([^>]+?)\s*>", r"map<\1,\2>", raw.rstrip())
        toks = _split(line, where)
        if not toks:
            continue
        indent = len(raw) - len(raw.lstrip(" "))
        if "\t" in raw[:indent + 1]:
            raise SchemaError(f"{where}: indent with spaces")
        if indent == 0:
            oneof = None
            kw = toks[0]
            if kw in ("message", "enum"):
                if len(toks) < 2 or not _DOTTED.match(toks[1]):
                    raise SchemaError(f"{where}: expected a name after {kw}")
                name = toks[1]
                if name in schema.messages or name in schema.enums:
                    raise SchemaError(f"{where}: {name} defined twice")
                attrs = _attrs(toks[2:], where)
                if kw == "message":
                    current = Message(name, attrs, where)
                    schema.messages[name] = current
                else:
                    current = Enum(name, attrs, where)
                    schema.enums[name] = current
                schema.order.append(current)
            elif kw == "package":
                schema.package = toks[1]
                current = None
            else:
                schema.directives.append((kw, toks[1:], where))
                current = None
            continue
        if current is None:
            raise SchemaError(f"{where}: indented line outside a message or enum")
        if isinstance(current, Enum):
            if len(toks) < 2 or not _IDENT.match(toks[1]):
                raise SchemaError(f"{where}: expected '<number> <Name>'")
            num = toks[0]
            if not re.match(r"^-?\d+$", num):
                raise SchemaError(f"{where}: bad enum number {num!r}")
            current.values.append(EnumValue(int(num), toks[1], _attrs(toks[2:], where), where))
            continue
        # Message body.
        if toks[0] == "oneof":
            if indent != 2 or len(toks) < 2 or not _IDENT.match(toks[1]):
                raise SchemaError(f"{where}: expected '  oneof <name>'")
            oneof = Oneof(toks[1], _attrs(toks[2:], where), where)
            oneof.message = current
            current.items.append(oneof)
            continue
        if indent > 2:
            if oneof is None:
                raise SchemaError(f"{where}: member line outside a oneof")
            if len(toks) < 3:
                raise SchemaError(f"{where}: expected '<tag> <Case> <type>'")
            f = Field(_tag(toks[0], where), toks[1], "", Type(toks[2]), _attrs(toks[3:], where), where)
            f.oneof = oneof
            f.message = current
            oneof.members.append(f)
            continue
        oneof = None
        if len(toks) < 3:
            raise SchemaError(f"{where}: expected '<tag> <name> [label] <type>'")
        tag = _tag(toks[0], where)
        name = toks[1]
        rest = toks[2:]
        label = ""
        if rest[0] in LABELS:
            label, rest = rest[0], rest[1:]
        if not rest:
            raise SchemaError(f"{where}: missing type")
        spelled, attrs = rest[0], _attrs(rest[1:], where)
        m = _MAP.match(spelled)
        if m:
            if label:
                raise SchemaError(f"{where}: a map takes no label")
            f = Field(tag, name, "", Type(m.group(2)), attrs, where)
            f.key_type = Type(m.group(1))
        else:
            f = Field(tag, name, label, Type(spelled), attrs, where)
        f.message = current
        current.items.append(f)


def _resolve(schema, t, where):
    if t.scalar:
        return
    if t.spelled in schema.enums:
        t.enum = schema.enums[t.spelled]
    elif t.spelled in schema.messages:
        t.message = schema.messages[t.spelled]
    else:
        raise SchemaError(f"{where}: unknown type {t.spelled!r}")


def _validate(schema):
    for e in schema.enums.values():
        seen_n, seen_v = set(), set()
        for v in e.values:
            if v.number in seen_n or v.name in seen_v:
                raise SchemaError(f"{v.where}: duplicate value in {e.name}")
            if not -(1 << 31) <= v.number < (1 << 31):
                raise SchemaError(f"{v.where}: enum number out of 32-bit range")
            seen_n.add(v.number)
            seen_v.add(v.name)
    for m in schema.messages.values():
        tags, names = set(), set()
        for item in m.items:
            if isinstance(item, Oneof):
                if not item.members:
                    raise SchemaError(f"{item.where}: empty oneof")
                if item.name in names:
                    raise SchemaError(f"{item.where}: duplicate name {item.name}")
                names.add(item.name)
                cases = set()
                for c in item.members:
                    if c.name in cases:
                        raise SchemaError(f"{c.where}: duplicate case {c.name}")
                    cases.add(c.name)
            elif item.name in names:
                raise SchemaError(f"{item.where}: duplicate name {item.name}")
            else:
                names.add(item.name)
        for f in m.all_tagged():
            if not 1 <= f.tag <= MAX_TAG or 19000 <= f.tag <= 19999:
                raise SchemaError(f"{f.where}: tag {f.tag} out of range")
            if f.tag in tags:
                raise SchemaError(f"{f.where}: duplicate tag {f.tag} in {m.name}")
            tags.add(f.tag)
            _resolve(schema, f.type, f.where)
            if f.key_type:
                _resolve(schema, f.key_type, f.where)
                if f.key_type.kind not in MAP_KEYS:
                    raise SchemaError(f"{f.where}: map keys must be string or integral")
            if f.is_optional and f.type.is_message:
                raise SchemaError(f"{f.where}: message fields have presence already")


def load(paths):
    """Parses the given files (or every *.schema file of the given directories)."""
    schema = Schema()
    files = []
    for p in paths:
        if os.path.isdir(p):
            files.extend(sorted(os.path.join(p, n) for n in os.listdir(p) if n.endswith(".schema")))
        else:
            files.append(p)
    for path in files:
        parse_file(schema, path)
    _validate(schema)
    return schema


def dependency_order(schema, messages=None):
    """Messages ordered so that each follows every message it holds by value."""
    messages = list(schema.messages.values()) if messages is None else messages
    done, busy, out = set(), set(), []

    def visit(m, path):
        if m.name in done:
            return
        if m.name in busy:
            raise SchemaError(f"{m.where}: messages contain one another: {' -> '.join(path + [m.name])}")
        busy.add(m.name)
        for f in m.all_tagged():
            if f.type.is_message:
                visit(f.type.message, path + [m.name])
        busy.discard(m.name)
        done.add(m.name)
        out.append(m)

    for m in messages:
        visit(m, [])
    return out


def reachable(schema, roots):
    """Every message reachable from the roots, the roots included, in dependency order."""
    seen = {}

    def walk(m):
        if m.name in seen:
            return
        seen[m.name] = m
        for f in m.all_tagged():
            if f.type.is_message:
                walk(f.type.message)

    for r in roots:
        if r not in schema.messages:
            raise SchemaError(f"unknown message {r!r}")
        walk(schema.messages[r])
    return dependency_order(schema, list(seen.values()))
