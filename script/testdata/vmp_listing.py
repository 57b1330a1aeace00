#!/usr/bin/env python3
"""Prints a listing of a compiled script image (.vmp), read independently of the C++ code.

Image: "VMPS", Int64 100000001, Int32 L, L bytes of notice ending in NUL, then one zlib
stream up to the end of the file. Body: "VM01", globals, libraries, functions, each a
signed Int32 count and its records. Exits 1 with a message on anything malformed.
"""
import struct
import sys
import zlib

OPCODES = ["HALT", "NOP", "PUSHFNR", "PUSHC", "PUSHGV", "PUSHLV", "PUSHPV", "PUSHEIP", "PUSHEBP", "PUSHESP",
           "POPFNR", "POPGV", "POPLV", "POPPV", "POPEBP", "POPESP", "ADD", "SUB", "DIV", "MUL", "NOT", "AND",
           "OR", "XOR", "CALL", "RET", "EQU", "LTH", "LTE", "GTH", "GTE", "NEQ", "JMP", "JMPM", "JMPS"]

SIMPLE = {0: "Empty", 1: "Null", 2: "Smallint", 3: "Integer", 4: "Single", 5: "Double", 6: "Currency",
          7: "Date", 10: "Error", 11: "Boolean", 16: "ShortInt", 17: "Byte", 18: "Word", 19: "LongWord",
          20: "Int64", 21: "UInt64", 22: "Int", 23: "UInt"}
FORMATS = {2: "<h", 3: "<i", 4: "<f", 5: "<d", 6: "<q", 7: "<d", 10: "<i", 11: "<h", 16: "<b", 17: "<B",
           18: "<H", 19: "<I", 20: "<q", 21: "<Q", 22: "<i", 23: "<I"}


class Bad(Exception):
    pass


class Reader:
    def __init__(self, data):
        self.d = data
        self.p = 0

    def take(self, n):
        if n < 0 or self.p + n > len(self.d):
            raise Bad("short at %d (wanted %d)" % (self.p, n))
        b = self.d[self.p:self.p + n]
        self.p += n
        return b

    def i32(self):
        return struct.unpack("<i", self.take(4))[0]

    def i64(self):
        return struct.unpack("<q", self.take(8))[0]

    def pchar(self):
        n = self.i32()
        if n < 1:
            raise Bad("text count %d" % n)
        b = self.take(n)
        if b[-1] != 0:
            raise Bad("text without NUL")
        return b[:-1].decode("utf-8", "surrogateescape")

    def variant(self, depth=0):
        tag, vt, zero = struct.unpack("<BHH", self.take(5))
        if tag != 127:
            raise Bad("variant tag %d" % tag)
        if vt & 0x2000:
            dims, low, high = struct.unpack("<iii", self.take(12))
            code = struct.unpack("<H", self.take(2))[0]
            items = [self.variant(depth + 1) for _ in range(high - low + 1)]
            return "Array[%d..%d](%s)" % (low, high, ", ".join(items))
        if vt == 0x100:
            n = self.i32()
            text = self.take(n + 1)[:-1] if n > 0 else b""
            return "String(%r)" % text.decode("utf-8", "surrogateescape")
        if vt == 8:
            n = self.i32()
            return "OleStr(%r)" % self.take(n).decode("utf-16-le")
        if vt not in SIMPLE:
            raise Bad("variant type %d" % vt)
        rec = self.take(16)
        if vt in (0, 1):
            return SIMPLE[vt]
        fmt = FORMATS[vt]
        value = struct.unpack(fmt, rec[8:8 + struct.calcsize(fmt)])[0]
        if vt == 11:
            value = value != 0
        return "%s(%r)" % (SIMPLE[vt], value)


def variables(r, out, indent):
    count = r.i32()
    out.append("%svariables %d" % (indent, count))
    for _ in range(count):
        name = r.pchar()
        flags = r.i32()
        type_code = r.i32()
        value = r.variant()
        out.append("%s  var %r flags=%d type=%d value=%s" % (indent, name, flags, type_code, value))


def listing(data):
    out = []
    if data[:4] != b"VMPS":
        raise Bad("magic")
    version, length = struct.unpack("<qi", data[4:16])
    notice = data[16:16 + length]
    if len(notice) != length or notice[-1:] != b"\0":
        raise Bad("notice")
    out.append("image version=%d notice=%r" % (version, notice[:-1].decode()))
    z = zlib.decompressobj()
    body = z.decompress(data[16 + length:])
    if not z.eof or z.unused_data:
        raise Bad("zlib stream does not end at the end of the file")
    r = Reader(body)
    if r.take(4) != b"VM01":
        raise Bad("body magic")
    out.append("globals")
    variables(r, out, "  ")
    count = r.i32()
    out.append("libraries %d" % count)
    for _ in range(count):
        version = r.i64()
        name = r.pchar()
        kind = r.i32()
        size = r.i64()
        r.take(size)
        out.append("  library %r version=%d kind=%d embedded=%d" % (name, version, kind, size))
    count = r.i32()
    out.append("functions %d" % count)
    for _ in range(count):
        version = r.i64()
        name = r.pchar()
        flags = r.i32()
        kind = r.i32()
        out.append("  function %r version=%d flags=%d kind=%d" % (name, version, flags, kind))
        if kind == 1:
            out.append("    library %r" % r.pchar())
            continue
        n = r.i32()
        out.append("    instructions %d" % n)
        for i in range(n):
            op, operand, line = struct.unpack("<iii", r.take(12))
            const = r.variant()
            name_op = OPCODES[op] if 0 <= op < len(OPCODES) else "op%d" % op
            out.append("      %d %s %d line=%d const=%s" % (i, name_op, operand, line, const))
        out.append("    parameters")
        variables(r, out, "      ")
    if r.p != len(body):
        raise Bad("%d bytes after the body" % (len(body) - r.p))
    out.append("end")
    return "\n".join(out)


def main():
    # With several files, each listing follows a line "== <file>".
    bad = False
    for path in sys.argv[1:]:
        if len(sys.argv) > 2:
            print("== %s" % path)
        with open(path, "rb") as f:
            data = f.read()
        try:
            print(listing(data))
        except (Bad, zlib.error, struct.error, IndexError) as e:
            print("BAD: %s" % e)
            bad = True
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
