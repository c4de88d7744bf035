#!/usr/bin/python3
"""Differential test of the room-configuration JSON mapping against
python3-protobuf's json_format.

Usage: room_config_differential.py TOOL PROTO_FILE

TOOL reads lines "MessageName<TAB>json" on stdin and answers each with
"ok<TAB>json" (read, then written again) or "err<TAB>message".

Checked:
  1. Random messages written by json_format, with camelCase keys and with
     proto field names, read here and written again: json_format parses our
     output to the original message, and our keys come in writing order
     (the test .proto numbers fields in that order).
  2. The same inputs with keys of both forms mixed per field.
  3. The deliberate differences from json_format, case by case.
"""

import json
import os
import random
import subprocess
import sys
import tempfile

SEED = int(os.environ.get("ZV_DIFF_SEED", "20261227"))
COUNT = int(os.environ.get("ZV_DIFF_COUNT", "400"))


def load_module(proto_file):
    out = tempfile.mkdtemp(prefix="zv_room_config_")
    subprocess.run(["protoc", "--python_out=" + out, "-I", os.path.dirname(proto_file),
                    os.path.basename(proto_file)], check=True)
    sys.path.insert(0, out)
    import room_config_test_pb2  # noqa: E402
    return room_config_test_pb2


class Tool:
    def __init__(self, path):
        self.path = path

    def run(self, cases):
        """cases: list of (message name, json text) -> list of (ok, text)."""
        data = "".join(f"{name}\t{text}\n" for name, text in cases)
        p = subprocess.run([self.path], input=data.encode(), capture_output=True, check=True)
        lines = p.stdout.decode().split("\n")
        assert lines[-1] == "", "output must end with a newline"
        lines = lines[:-1]
        assert len(lines) == len(cases), f"{len(lines)} answers for {len(cases)} cases"
        out = []
        for line in lines:
            status, _, text = line.partition("\t")
            assert status in ("ok", "err"), line
            out.append((status == "ok", text))
        return out


STRINGS = ["", "a", "room-1", "with space", "quote\"back\\slash", "tab\tnl\n", "\u00e9\u4e2d\U0001F600",
           "\x01\x1f\x7f", "/slash", "0", "null"]


def rand_string(rng):
    if rng.random() < 0.7:
        return rng.choice(STRINGS)
    return "".join(rng.choice("abcXYZ_-09 \"\\\u00e9\u2028") for _ in range(rng.randint(1, 12)))


def rand_double(rng):
    r = rng.random()
    if r < 0.2:
        return rng.choice([0.5, 2.0, -1.0, 1e16, 1e15, 1e-5, 1e-6, 0.1, 1.7976931348623157e308, 5e-324, 123456.789])
    if r < 0.4:
        return float(rng.randint(-10**6, 10**6))
    b = rng.getrandbits(64)
    import struct
    d = struct.unpack("<d", struct.pack("<Q", b))[0]
    if d != d or d in (float("inf"), float("-inf")):
        return 1.25
    return d


def rand_int(rng, unsigned):
    lo, hi = (0, 2**32 - 1) if unsigned else (-2**31, 2**31 - 1)
    r = rng.random()
    if r < 0.3:
        return rng.choice([lo, hi, 1, lo + 1, hi - 1] if unsigned else [lo, hi, -1, 1, 0])
    return rng.randint(lo, hi)


def fill(msg, rng, depth):
    desc = msg.DESCRIPTOR
    from google.protobuf.descriptor import FieldDescriptor as F
    chosen_oneof = {}
    for oneof in desc.oneofs:
        if rng.random() < 0.6:
            chosen_oneof[oneof.name] = rng.choice(oneof.fields).name
    for f in desc.fields:
        if f.containing_oneof is not None:
            if chosen_oneof.get(f.containing_oneof.name) != f.name:
                continue
        elif rng.random() < 0.35:
            continue
        is_map = f.message_type is not None and f.message_type.GetOptions().map_entry
        if is_map:
            m = getattr(msg, f.name)
            for _ in range(rng.randint(0, 3)):
                m[rand_string(rng)] = rand_string(rng)
            continue
        if f.label == F.LABEL_REPEATED:
            lst = getattr(msg, f.name)
            for _ in range(rng.randint(0, 3 if depth < 4 else 0)):
                if f.type == F.TYPE_MESSAGE:
                    fill(lst.add(), rng, depth + 1)
                else:
                    lst.append(rand_string(rng))
            continue
        if f.type == F.TYPE_MESSAGE:
            if depth < 5:
                sub = getattr(msg, f.name)
                sub.SetInParent()
                fill(sub, rng, depth + 1)
            continue
        if f.type == F.TYPE_STRING:
            setattr(msg, f.name, rand_string(rng))
        elif f.type == F.TYPE_BOOL:
            setattr(msg, f.name, rng.random() < 0.7)
        elif f.type == F.TYPE_UINT32:
            setattr(msg, f.name, rand_int(rng, True))
        elif f.type == F.TYPE_INT32:
            setattr(msg, f.name, rand_int(rng, False))
        elif f.type == F.TYPE_DOUBLE:
            setattr(msg, f.name, rand_double(rng))
        elif f.type == F.TYPE_ENUM:
            setattr(msg, f.name, rng.choice(f.enum_type.values).number)
        else:
            raise AssertionError(f.type)


def rename_keys(obj, desc, rng, mode):
    """Rewrites a camelCase json_format dict with proto names per `mode`:
    "camel" keeps it, "snake" uses proto names, "mixed" picks per field."""
    from google.protobuf.descriptor import FieldDescriptor as F
    by_json = {f.json_name: f for f in desc.fields}
    out = {}
    for k, v in obj.items():
        f = by_json[k]
        use_proto = mode == "snake" or (mode == "mixed" and rng.random() < 0.5)
        key = f.name if use_proto else f.json_name
        is_map = f.message_type is not None and f.message_type.GetOptions().map_entry
        if f.type == F.TYPE_MESSAGE and not is_map:
            if f.label == F.LABEL_REPEATED:
                v = [rename_keys(e, f.message_type, rng, mode) for e in v]
            else:
                v = rename_keys(v, f.message_type, rng, mode)
        out[key] = v
    return out


def check_order(pairs_json, desc):
    """Our keys must follow field numbers (= writing order in the test .proto)."""
    from google.protobuf.descriptor import FieldDescriptor as F
    pairs = json.loads(pairs_json, object_pairs_hook=lambda p: p)
    def walk(pairs, desc):
        by_json = {f.json_name: f for f in desc.fields}
        numbers = []
        for k, v in pairs:
            assert k in by_json, f"unexpected key {k} in {desc.name}"
            f = by_json[k]
            numbers.append(f.number)
            is_map = f.message_type is not None and f.message_type.GetOptions().map_entry
            if f.type == F.TYPE_MESSAGE and not is_map:
                if f.label == F.LABEL_REPEATED:
                    for e in v:
                        walk(e, f.message_type)
                else:
                    walk(v, f.message_type)
        assert numbers == sorted(numbers), f"key order {numbers} in {desc.name}"
    walk(pairs, desc)


def main():
    tool = Tool(sys.argv[1])
    pb = load_module(sys.argv[2])
    from google.protobuf import json_format

    rng = random.Random(SEED)
    names = [m for m in pb.DESCRIPTOR.message_types_by_name]
    failures = []

    # 1 and 2: random messages through both key forms and a mix.
    cases, originals = [], []
    for i in range(COUNT):
        name = "RoomConfiguration" if i % 3 == 0 else rng.choice(names)
        msg = getattr(pb, name)()
        fill(msg, rng, 0)
        d = json_format.MessageToDict(msg)
        for mode in ("camel", "snake", "mixed"):
            text = json.dumps(rename_keys(d, msg.DESCRIPTOR, rng, mode), ensure_ascii=rng.random() < 0.5)
            cases.append((name, text))
            originals.append(msg)
    results = tool.run(cases)
    for (name, text), msg, (ok, ours) in zip(cases, originals, results):
        if not ok:
            failures.append(f"{name} {text}: refused: {ours}")
            continue
        try:
            back = getattr(pb, name)()
            json_format.Parse(ours, back)
        except Exception as e:  # noqa: BLE001
            failures.append(f"{name} {ours}: json_format cannot parse: {e}")
            continue
        if back != msg:
            failures.append(f"{name} {text}: read back as {ours}")
            continue
        try:
            check_order(ours, msg.DESCRIPTOR)
        except AssertionError as e:
            failures.append(f"{name} {ours}: {e}")

    # 3: where the mapping differs from json_format on purpose. Each case:
    # (message, input, json_format accepts?, ours accepts?, our output or error)
    diffs = [
        # null is an error for strings, lists, maps and plain enumerations.
        ("RoomConfiguration", '{"name":null}', True, False, "invalid type: null, expected a string"),
        ("RoomConfiguration", '{"agents":null}', True, False, None),
        ("RoomConfiguration", '{"tags":null}', True, False, None),
        ("EncodingOptions", '{"audioCodec":null}', True, False, None),
        # ... but not for the preset member, nor for messages.
        ("AutoParticipantEgress", '{"preset":null}', True, True, "{}"),
        ("RoomConfiguration", '{"egress":null}', True, True, "{}"),
        # Integers never have a fraction or exponent, nor digit separators.
        ("RoomConfiguration", '{"emptyTimeout":1.0}', True, False, None),
        ("RoomConfiguration", '{"emptyTimeout":1e1}', True, False, None),
        ("RoomConfiguration", '{"emptyTimeout":"3_0"}', True, False, None),
        # Enumeration numbers must name a value.
        ("EncodingOptions", '{"audioCodec":4}', True, False, None),
        ("EncodingOptions", '{"audioCodec":1}', True, True, '{"audioCodec":"OPUS"}'),
        # A repeated key: the map keeps the last value; a message given as
        # null first may be given again.
        ("RoomConfiguration", '{"tags":{"a":"1","a":"2"}}', False, True, '{"tags":{"a":"2"}}'),
        ("RoomConfiguration", '{"egress":null,"egress":{"tracks":{}}}', False, True, '{"egress":{"tracks":{}}}'),
        # The same key twice is refused by both; one field under both key
        # forms only here.
        ("RoomConfiguration", '{"name":"a","name":"b"}', False, False, "duplicate field `name`"),
        ("RoomConfiguration", '{"emptyTimeout":30,"empty_timeout":31}', True, False, "duplicate field `emptyTimeout`"),
        # Non-finite doubles read from strings cannot be written back here
        # (json_format writes them as "NaN"/"Infinity" strings).
        ("EncodingOptions", '{"keyFrameInterval":"Infinity"}', True, False, None),
        ("EncodingOptions", '{"keyFrameInterval":"NaN"}', True, False, None),
        ("EncodingOptions", '{"keyFrameInterval":null}', True, False, None),
        # Unknown keys are skipped (json_format needs ignore_unknown_fields).
        ("RoomConfiguration", '{"nope":[{"deep":[1,2,{}]}],"name":"x"}', True, True, '{"name":"x"}'),
    ]
    dres = tool.run([(n, t) for n, t, _, _, _ in diffs])
    for (name, text, theirs_ok, ours_ok, want), (ok, ours) in zip(diffs, dres):
        try:
            json_format.Parse(text, getattr(pb, name)(), ignore_unknown_fields=True)
            theirs = True
        except Exception:  # noqa: BLE001
            theirs = False
        if theirs != theirs_ok:
            failures.append(f"json_format {'accepts' if theirs else 'refuses'} {text} (expected otherwise)")
        if ok != ours_ok:
            failures.append(f"we {'accept' if ok else 'refuse'} {name} {text}: {ours}")
        elif want is not None and (ours != want if ok else want not in ours):
            failures.append(f"{name} {text}: got {ours!r}, want {want!r}")

    total = len(cases) + len(diffs)
    if failures:
        for f in failures[:40]:
            print("FAIL:", f)
        print(f"{len(failures)} of {total} cases failed")
        return 1
    print(f"{total} cases passed (seed {SEED})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
