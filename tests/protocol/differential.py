#!/usr/bin/python3
"""Differential test of the protocol codec against python3-protobuf.

Random messages of every type in zvtest.proto are built and serialized by the
reference, decoded and re-encoded by wire_tool, and parsed back by the reference:
the values must be equal, and where the reference's bytes and ours are meant to be
the same (no default map keys or values, no -0.0) the bytes must match too, with
DataPacket's oneof moved to sit right after field 1. Messages of
zvtest_superset.proto carry extra fields that the re-encoding must have dropped.

  differential.py --tool PATH --proto-dir DIR [--cases N] [--seed S]
"""

import argparse
import importlib
import math
import os
import random
import struct
import subprocess
import sys
import tempfile

from google.protobuf.descriptor import FieldDescriptor as FD

INT_EDGES = {
    FD.TYPE_INT32: [0, 1, -1, 127, 128, 2**31 - 1, -2**31],
    FD.TYPE_UINT32: [0, 1, 127, 128, 2**32 - 1],
    FD.TYPE_INT64: [0, 1, -1, 2**63 - 1, -2**63],
    FD.TYPE_UINT64: [0, 1, 2**64 - 1, 2**63],
}
INT_RANGE = {
    FD.TYPE_INT32: (-2**31, 2**31 - 1),
    FD.TYPE_UINT32: (0, 2**32 - 1),
    FD.TYPE_INT64: (-2**63, 2**63 - 1),
    FD.TYPE_UINT64: (0, 2**64 - 1),
    FD.TYPE_FIXED32: (0, 2**32 - 1),
    FD.TYPE_FIXED64: (0, 2**64 - 1),
    FD.TYPE_SFIXED64: (-2**63, 2**63 - 1),
}
ALPHABET = "abcXYZ019 _-\"\\\n\t\u00e9\u00fc\u4e2d\u6587\U0001F600\u0000\u007f"


class Gen:
    def __init__(self, rng, exact):
        self.r = rng
        self.exact = exact  # avoid forms where the reference's bytes differ from ours

    def text(self, nonempty=False):
        n = self.r.choice([0, 1, 3, 8, 20]) if not nonempty else self.r.choice([1, 3, 8])
        return "".join(self.r.choice(ALPHABET) for _ in range(n))

    def scalar(self, f, nonzero=False):
        t = f.type
        r = self.r
        if t == FD.TYPE_STRING:
            return self.text(nonempty=nonzero)
        if t == FD.TYPE_BYTES:
            n = r.choice([1, 2, 16]) if nonzero else r.choice([0, 1, 2, 16, 300])
            return bytes(r.randrange(256) for _ in range(n))
        if t == FD.TYPE_BOOL:
            return True if nonzero else r.random() < 0.5
        if t in (FD.TYPE_FLOAT, FD.TYPE_DOUBLE):
            v = r.choice([0.0, 1.5, -2.25, 3.4e38, 1e-30, r.uniform(-1e6, 1e6)])
            if not self.exact and r.random() < 0.1:
                v = -0.0
            if nonzero and v == 0:
                v = 1.0
            if t == FD.TYPE_FLOAT:
                v = struct.unpack("<f", struct.pack("<f", v))[0]
            return v
        if t == FD.TYPE_ENUM:
            known = [v.number for v in f.enum_type.values]
            v = r.choice(known + [99, -5, 2**31 - 1, -2**31])
            return v if v or not nonzero else 1
        lo, hi = INT_RANGE[t]
        v = r.choice(INT_EDGES.get(t, [0]) + [r.randint(lo, hi), r.randint(0, 300)])
        return v if v or not nonzero else 1

    def fill(self, msg, depth):
        d = msg.DESCRIPTOR
        r = self.r
        real_oneofs = [o for o in d.oneofs if not (len(o.fields) == 1 and o.fields[0].has_presence and
                                                     o.name.startswith("_"))]
        chosen = {}
        for o in real_oneofs:
            if r.random() < 0.8:
                chosen[o.name] = r.choice(o.fields).name
        for f in d.fields:
            o = f.containing_oneof
            if o is not None and o in real_oneofs:
                if chosen.get(o.name) != f.name:
                    continue
                if f.message_type is not None:
                    sub = getattr(msg, f.name)
                    sub.SetInParent()
                    if depth < 4 and r.random() < 0.7:
                        self.fill(sub, depth + 1)
                else:
                    setattr(msg, f.name, self.scalar(f))
                continue
            if f.message_type is not None and f.message_type.GetOptions().map_entry:
                kf, vf = f.message_type.fields_by_name["key"], f.message_type.fields_by_name["value"]
                m = getattr(msg, f.name)
                for _ in range(r.choice([0, 1, 3])):
                    k = self.scalar(kf, nonzero=self.exact)
                    if vf.message_type is not None:
                        v = m[k]
                        if depth < 4:
                            self.fill(v, depth + 1)
                        if self.exact and v.ByteSize() == 0:
                            del m[k]
                    else:
                        m[k] = self.scalar(vf, nonzero=self.exact)
                continue
            if f.label == FD.LABEL_REPEATED:
                n = r.choice([0, 1, 2, 4])
                if f.message_type is not None:
                    for _ in range(n if depth < 4 else 0):
                        self.fill(getattr(msg, f.name).add(), depth + 1)
                else:
                    getattr(msg, f.name).extend(self.scalar(f) for _ in range(n))
                continue
            if f.message_type is not None:
                if depth < 4 and r.random() < 0.6:
                    sub = getattr(msg, f.name)
                    sub.SetInParent()
                    if r.random() < 0.8:
                        self.fill(sub, depth + 1)
                continue
            if f.has_presence:  # proto3 optional
                if r.random() < 0.6:
                    setattr(msg, f.name, self.scalar(f))
                continue
            if r.random() < 0.8:
                setattr(msg, f.name, self.scalar(f))
        return msg


def full_name(desc):
    return desc.full_name.split(".", 1)[1]  # without the package


def all_messages(file_desc):
    out = []

    def walk(d):
        if d.GetOptions().map_entry:
            return
        out.append(d)
        for n in d.nested_types:
            walk(n)

    for d in file_desc.message_types_by_name.values():
        walk(d)
    return out


def part_form(msg):
    """The bytes our encoder is meant to write: like the reference's deterministic
    output except that DataPacket's oneof follows field 1."""
    d = msg.DESCRIPTOR
    if d.name != "DataPacket" or msg.WhichOneof("value") is None:
        return msg.SerializeToString(deterministic=True)
    kind = type(msg)()
    kind.kind = msg.kind
    member = type(msg)()
    case = msg.WhichOneof("value")
    getattr(member, case).CopyFrom(getattr(msg, case))
    rest = type(msg)()
    rest.CopyFrom(msg)
    rest.kind = 0
    rest.ClearField(case)
    return b"".join(m.SerializeToString(deterministic=True) for m in (kind, member, rest))


def zero_negative_zeros(msg):
    """The Part's form of a float field holding -0.0: not written, so read back as 0."""
    for f, v in list(msg.ListFields()):
        if f.type in (FD.TYPE_FLOAT, FD.TYPE_DOUBLE) and f.label != FD.LABEL_REPEATED:
            if v == 0 and math.copysign(1.0, v) < 0:
                if f.has_presence and f.containing_oneof is not None:
                    setattr(msg, f.name, 0.0)
                else:
                    msg.ClearField(f.name)
        elif f.message_type is not None:
            if f.message_type.GetOptions().map_entry:
                if f.message_type.fields_by_name["value"].message_type is not None:
                    for e in v.values():
                        zero_negative_zeros(e)
            elif f.label == FD.LABEL_REPEATED:
                for e in v:
                    zero_negative_zeros(e)
            else:
                zero_negative_zeros(v)
    return msg


def strip_extra(msg):
    for f, v in list(msg.ListFields()):
        if f.name.startswith("x_"):
            msg.ClearField(f.name)
        elif f.message_type is not None and not f.message_type.GetOptions().map_entry:
            if f.label == FD.LABEL_REPEATED:
                for e in v:
                    strip_extra(e)
            else:
                strip_extra(v)
    return msg


class Tool:
    def __init__(self, path):
        self.p = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def roundtrip(self, name, data):
        self.p.stdin.write(f"{name} {data.hex()}\n")
        self.p.stdin.flush()
        line = self.p.stdout.readline().rstrip("\n")
        if line.startswith("OK"):
            return bytes.fromhex(line[3:]), None
        return None, line

    def close(self):
        self.p.stdin.close()
        self.p.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--proto-dir", required=True)
    ap.add_argument("--cases", type=int, default=60)
    ap.add_argument("--seed", type=int, default=20240101)
    a = ap.parse_args()

    out = tempfile.mkdtemp(prefix="zvdiff")
    protos = ["zvtest.proto", "zvtest_superset.proto"]
    subprocess.check_call(["protoc", f"--proto_path={a.proto_dir}", f"--python_out={out}"] + protos)
    sys.path.insert(0, out)
    ref = importlib.import_module("zvtest_pb2")
    sup = importlib.import_module("zvtest_superset_pb2")

    tool = Tool(a.tool)
    failures = []
    checked = exact_checked = 0

    def cls_of(module, desc):
        obj = module
        for part in full_name(desc).split("."):
            obj = getattr(obj, part)
        return obj

    for desc in all_messages(ref.DESCRIPTOR):
        if not desc.fields:
            continue  # a scope for enumerations only
        cls = cls_of(ref, desc)
        name = full_name(desc)
        for i in range(a.cases):
            exact = i % 2 == 0
            rng = random.Random(f"{a.seed}/{name}/{i}")
            msg = Gen(rng, exact).fill(cls(), 0)
            data = msg.SerializeToString(deterministic=True)
            ours, err = tool.roundtrip(name, data)
            if err:
                failures.append(f"{name} #{i}: {err}\n  input {data.hex()}")
                continue
            back = cls()
            back.ParseFromString(ours)
            checked += 1
            zero_negative_zeros(msg)
            if back != msg:
                failures.append(f"{name} #{i}: values differ\n  sent {msg}\n  got  {back}")
                continue
            if exact:
                exact_checked += 1
                want = part_form(msg)
                if ours != want:
                    failures.append(f"{name} #{i}: bytes differ\n  want {want.hex()}\n  ours {ours.hex()}")

    for desc in all_messages(sup.DESCRIPTOR):
        if desc.name == "Extra":
            continue
        cls = cls_of(sup, desc)
        name = full_name(desc)
        for i in range(a.cases):
            rng = random.Random(f"{a.seed}/super/{name}/{i}")
            msg = Gen(rng, True).fill(cls(), 0)
            ours, err = tool.roundtrip(name, msg.SerializeToString())
            if err:
                failures.append(f"superset {name} #{i}: {err}")
                continue
            back = cls()
            back.ParseFromString(ours)
            want = strip_extra(cls.FromString(msg.SerializeToString()))
            checked += 1
            if back != want:
                failures.append(f"superset {name} #{i}: extra fields kept or values differ\n  want {want}\n  got  {back}")

    tool.close()
    for f in failures[:20]:
        print(f)
    print(f"{checked} messages compared ({exact_checked} byte for byte), {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
