#!/usr/bin/python3
"""Independent reader and writer of the data-track packet format, used by the
tests as an oracle. Reads commands from stdin, one per line, answers one line each:

  R <hex>                                      -> "ok <fields>" or "err <text>"
  W <marker> <handle> <seq> <frame> <ts> <ut> <e2ee> <payload>  -> "<hex>"

<fields> has the form of the W arguments: marker one of S I F X (start, inter,
final, single), integers in decimal, <ut> a decimal or "-", <e2ee> "key:ivhex"
or "-", <payload> hex or "-" when empty.
"""
import struct
import sys

MARKER_BY_BITS = {0b10: "S", 0b00: "I", 0b01: "F", 0b11: "X"}
BITS_BY_MARKER = {v: k for k, v in MARKER_BY_BITS.items()}


class Fail(Exception):
    pass


def read(buf: bytes) -> str:
    if len(buf) < 12:
        raise Fail("too short to contain a valid header")
    flags = buf[0]
    if flags >> 5:
        raise Fail("unsupported version %d" % (flags >> 5))
    marker = MARKER_BY_BITS[(flags >> 3) & 3]
    handle, seq, frame, ts = struct.unpack(">HHHI", buf[2:12])
    if handle == 0:
        raise Fail("invalid track handle: 0x0 is reserved")
    rest = buf[12:]
    ut = None
    e2ee = None
    if flags & 0x04:
        if len(rest) < 2:
            raise Fail("extension word indicator is missing")
        (words,) = struct.unpack(">H", rest[:2])
        rest = rest[2:]
        size = words * 4 + 2
        if size > len(rest):
            raise Fail("header exceeds total packet length")
        area, rest = rest[:size], rest[size:]
        while len(area) >= 2:
            tag, length, area = area[0], area[1], area[2:]
            if tag == 0:
                continue
            if length > len(area):
                raise Fail("extension with tag %d is malformed" % tag)
            data, area = area[:length], area[length:]
            if tag == 1 and length >= 13:
                e2ee = (data[0], data[1:13])
            elif tag == 2 and length >= 8:
                (ut,) = struct.unpack(">Q", data[:8])
    return " ".join([
        marker, str(handle), str(seq), str(frame), str(ts),
        "-" if ut is None else str(ut),
        "-" if e2ee is None else "%d:%s" % (e2ee[0], e2ee[1].hex()),
        rest.hex() or "-",
    ])


def write(marker, handle, seq, frame, ts, ut, e2ee, payload) -> bytes:
    entries = b""
    if e2ee != "-":
        key, iv = e2ee.split(":")
        iv = bytes.fromhex(iv)
        assert len(iv) == 12
        entries += bytes([1, 13, int(key)]) + iv
    if ut != "-":
        entries += bytes([2, 8]) + struct.pack(">Q", int(ut))
    flags = BITS_BY_MARKER[marker] << 3
    ext = b""
    if entries:
        flags |= 0x04
        # The block after the length word holds 4L + 2 bytes: the entries, then zeros.
        words = 0
        while words * 4 + 2 < len(entries):
            words += 1
        ext = struct.pack(">H", words) + entries + bytes(words * 4 + 2 - len(entries))
    head = bytes([flags, 0]) + struct.pack(">HHHI", int(handle), int(seq), int(frame), int(ts))
    return head + ext + (b"" if payload == "-" else bytes.fromhex(payload))


def main():
    for line in sys.stdin:
        parts = line.split()
        if not parts:
            continue
        if parts[0] == "R":
            try:
                print("ok " + read(bytes.fromhex(parts[1] if len(parts) > 1 else "")))
            except Fail as e:
                print("err " + str(e))
        elif parts[0] == "W":
            print(write(*parts[1:]).hex())
        else:
            raise SystemExit("unknown command " + parts[0])


if __name__ == "__main__":
    main()
