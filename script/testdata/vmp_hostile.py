#!/usr/bin/env python3
"""Writes hostile compiled script images into the folder argv[1], with a file "manifest"
that names each image and the reader code it must give (hex), or "fail" for any of the
reader's codes. Built with struct and zlib from the image layout alone.
"""
import os
import struct
import sys
import zlib

SIG, VMVER, FNVER, LBVER = 0x40000010, 0x40000011, 0x40000012, 0x40000013
NOTICE = b"hostile\0"


def i32(v):
    return struct.pack("<i", v)


def i64(v):
    return struct.pack("<q", v)


def pchar(s):
    b = s.encode() + b"\0"
    return i32(len(b)) + b


def v_empty():
    return struct.pack("<BHH", 127, 0, 0) + bytes(16)


def v_double(d):
    return struct.pack("<BHH", 127, 5, 0) + struct.pack("<H6x", 5) + struct.pack("<d", d)


def v_string(s):
    b = s.encode()
    return struct.pack("<BHH", 127, 0x100, 0) + i32(len(b)) + (b + b"\0" if b else b"")


def var(name, value=None, flags=1, type_code=13):
    return pchar(name) + i32(flags) + i32(type_code) + (value if value is not None else v_empty())


def instr(op, operand=0, line=1, const=None):
    return i32(op) + i32(operand) + i32(line) + (const if const is not None else v_empty())


def function(name, code, params=(), flags=1, version=100000000):
    return (i64(version) + pchar(name) + i32(flags) + i32(0) + i32(len(code)) + b"".join(code) +
            i32(len(params)) + b"".join(params))


def library(name, kind=1, embedded=b"", version=100000000, size=None):
    return i64(version) + pchar(name) + i32(kind) + i64(len(embedded) if size is None else size) + embedded


def body(globals_=(), libs=(), funcs=(), magic=b"VM01", counts=None):
    g, l, f = counts if counts else (len(globals_), len(libs), len(funcs))
    return magic + i32(g) + b"".join(globals_) + i32(l) + b"".join(libs) + i32(f) + b"".join(funcs)


def image(body_bytes, version=100000001, magic=b"VMPS", packed=None):
    return magic + i64(version) + i32(len(NOTICE)) + NOTICE + (zlib.compress(body_bytes) if packed is None else packed)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    manifest = []

    def emit(name, data, code):
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
        manifest.append("%s %s" % (name, code if isinstance(code, str) else "%x" % code))

    main_fn = function("main", [instr(4, 0), instr(3, 0, 2, v_double(1.0)), instr(16), instr(11, 0), instr(32, 5),
                                instr(1), instr(24, 1), instr(2, 1), instr(10)])
    helper = function("helper", [instr(6, 0), instr(10)], params=[var("a")])
    good_body = body([var("x", v_double(2.0)), var("s", v_string("text"))], [library("scrstandard")],
                     [main_fn, helper])
    good = image(good_body)
    emit("good", good, "0")
    emit("embedded", image(body([], [library("emb", 2, b"\x7fELF" + bytes(60))], [])), "0")

    # The file cut at every offset, and the body cut at every offset.
    for n in range(len(good)):
        emit("cut%d" % n, good[:n], SIG if n < 4 else VMVER if n < 12 else SIG)
    for n in range(len(good_body)):
        emit("bodycut%d" % n, image(good_body[:n]), "fail")

    emit("magic", image(good_body, magic=b"VMPX"), SIG)
    emit("version", image(good_body, version=100000000), VMVER)
    emit("bodymagic", image(body(magic=b"VM02")), SIG)
    emit("noticehuge", b"VMPS" + i64(100000001) + i32(0x7fffffff) + b"x", SIG)
    emit("noticeneg", b"VMPS" + i64(100000001) + i32(-5) + b"x", SIG)
    emit("trailingfile", good + b"\0", SIG)
    emit("trailingbody", image(good_body + b"\0"), SIG)
    emit("notzlib", image(b"", packed=b"this is no zlib stream"), SIG)
    # 80 MiB of zeros, past the reader's cap, inflate from some 80 KiB.
    z = zlib.compressobj()
    mib = bytes(1 << 20)
    bomb = z.compress(body()) + b"".join(z.compress(mib) for _ in range(80)) + z.flush()
    emit("bomb", image(b"", packed=bomb), SIG)

    for count, code, name in ((0x7fffffff, SIG, "globals"), (-1, SIG, "globalsneg")):
        emit(name, image(body(counts=(count, 0, 0))), code)
    emit("libsneg", image(body(counts=(0, -1, 0))), LBVER)
    emit("libshuge", image(body(counts=(0, 100000, 0))), LBVER)
    emit("fnsneg", image(body(counts=(0, 0, -1))), FNVER)
    emit("fnshuge", image(body(counts=(0, 0, 0x40000000))), FNVER)
    emit("instrhuge", image(body(funcs=[i64(100000000) + pchar("f") + i32(1) + i32(0) + i32(0x10000000)])), FNVER)
    emit("paramsneg", image(body(funcs=[i64(100000000) + pchar("f") + i32(1) + i32(0) + i32(0) + i32(-3)])), FNVER)
    emit("namehuge", image(body([pchar("x")[:0] + i32(0x7ffffff0) + b"ab"])), SIG)
    emit("namenonul", image(body([i32(2) + b"ab" + i32(1) + i32(13) + v_empty()])), SIG)
    emit("libversion", image(body(libs=[library("a", version=5)])), LBVER)
    emit("libkind0", image(body(libs=[library("a", kind=0)])), LBVER)
    emit("libname", image(body(libs=[library("my_lib")])), LBVER)
    emit("libtwice", image(body(libs=[library("a"), library("a")])), LBVER)
    emit("libsizehuge", image(body(libs=[library("a", size=1 << 40)])), LBVER)
    emit("libsizeneg", image(body(libs=[library("a", size=-1)])), LBVER)
    emit("fnversion", image(body(funcs=[function("f", [], version=7)])), FNVER)
    emit("fnkind", image(body(funcs=[i64(100000000) + pchar("f") + i32(1) + i32(2)])), FNVER)
    emit("fnflags", image(body(funcs=[function("f", [], flags=256)])), FNVER)
    emit("fntwice", image(body(funcs=[function("f", []), function("f", [])])), FNVER)
    emit("fnupper", image(body(funcs=[function("F", [])])), FNVER)
    emit("opcode200", image(body(funcs=[function("f", [instr(1), instr(200)])])), FNVER)
    emit("opcodeneg", image(body(funcs=[function("f", [instr(-1)])])), FNVER)
    emit("opcode35", image(body(funcs=[function("f", [instr(35)])])), FNVER)
    emit("jmpout", image(body(funcs=[function("f", [instr(32, 1)])])), FNVER)
    emit("jmpsneg", image(body(funcs=[function("f", [instr(34, -1)])])), FNVER)
    emit("callout", image(body(funcs=[function("f", [instr(24, 1)])])), FNVER)
    emit("pushfnrout", image(body(funcs=[function("f", [instr(2, -1)])])), FNVER)
    emit("pushgvout", image(body([var("x")], funcs=[function("f", [instr(4, 1)])])), FNVER)
    emit("popgvout", image(body(funcs=[function("f", [instr(11, 0)])])), FNVER)
    emit("pushpvout", image(body(funcs=[function("f", [instr(6, 0)])])), FNVER)
    emit("poppvout", image(body(funcs=[function("f", [instr(13, 1)], params=[var("a")])])), FNVER)
    emit("varflags", image(body([var("x", flags=-1)])), SIG)
    emit("vartag", image(body([pchar("x") + i32(1) + i32(13) + b"\x7e" + bytes(20)])), SIG)
    # Arrays inside arrays, deeper than any script makes them.
    deep = v_double(1.0)
    for _ in range(200):
        deep = struct.pack("<BHH", 127, 0x200C, 0) + i32(1) + i32(0) + i32(0) + struct.pack("<H", 0x200C) + deep
    emit("deepvariant", image(body([var("x", deep)])), SIG)
    wide = struct.pack("<BHH", 127, 0x200C, 0) + i32(1) + i32(0) + i32(0x7ffffff0) + struct.pack("<H", 0x200C)
    emit("hugearray", image(body([var("x", wide)])), SIG)
    emit("constbad", image(body(funcs=[function("f", [i32(3) + i32(0) + i32(1) + b"\x7f\x08\x00\x00\x00" + i32(-2)])])),
         FNVER)

    with open(os.path.join(out, "manifest"), "w") as f:
        f.write("\n".join(manifest) + "\n")


if __name__ == "__main__":
    main()
