#!/usr/bin/env python3
"""Writes CpuSignatures.xml, the ISP driver's CPU signature database.

Sources (Debian packages, read as text; nothing is run):
  avrdude  /etc/avrdude.conf: signatures, flash and EEPROM sizes, pages, programming
           modes and write/erase times of every part ("part parent" inherits).
  avr-libc /usr/lib/avr/include/avr/io*.h: fuse bit names and defaults per fuse byte
           (FUSE_*, L/H/EFUSE_DEFAULT) and the lock bits (__LOCK_BITS_EXIST,
           __BOOT_LOCK_BITS_0/1_EXIST).

Only parts with ISP programming and a $1E signature are taken, one entry per signature
(parts that share one are joined: "ATmega8/ATmega8A"). The output is UTF-16LE with a
byte-order mark and CR LF line ends, the same bytes for the same sources.

Usage: make_cpu_signatures.py [--conf FILE] [--include DIR] [--check] [OUTPUT]
OUTPUT defaults to CpuSignatures.xml beside this script. --check compares instead of
writing and exits with 1 when the file differs.
"""

import argparse
import os
import re
import sys
from xml.sax.saxutils import escape, quoteattr

# The CPU types the ISP driver knows by name, in the order of its enumeration.
CPU_TYPES = [
    "Unknown", "AT90S1200", "AT90S2313", "AT90S4414", "AT90S8515", "ATmega603", "ATmega103",
    "AT90S2323", "AT90S2343", "AT90S4434", "AT90S8535", "AT90S2333", "AT90S4433", "AT90S8534",
    "ATmega8", "ATmega8515", "ATmega8535", "ATmega161", "ATmega163", "ATmega16", "ATmega162",
    "ATmega169", "ATmega323", "ATmega32", "ATmega128", "ATmega64", "ATtiny10", "ATtiny11",
    "ATtiny12", "ATtiny13", "ATtiny15", "ATtiny22", "ATtiny26", "ATtiny28", "ATtiny2313",
    "ATtiny25", "ATtiny45", "ATtiny85", "ATtiny261", "ATtiny461", "ATtiny861", "ATmega48",
    "ATmega88", "ATmega168", "ATmega164", "ATmega324", "ATmega644", "AT90CAN32", "AT90CAN64",
    "AT90CAN128", "ATmega640", "ATmega1280", "ATmega1281", "ATmega2560", "ATmega2561",
    "AT90S0000",
]

# How the programmer reads each type's lock bits and fuses:
# locks: "none" (nothing to read), "b76" (bits 1 and 2 from bits 7 and 6), "06" / "03" /
# "3F" (the inverted byte masked), "fail"; fuses: "none", "20" / "21" (from the lock
# byte), "L", "LH", "LHE", "fail".
def _decoding(t):
    i = CPU_TYPES.index(t)
    if t in ("AT90S1200", "AT90S2313", "AT90S4414", "AT90S8515"):
        locks = "none"
    elif t in ("AT90S2323", "AT90S2343", "AT90S4434", "AT90S8535", "ATtiny22"):
        locks = "b76"
    elif t in ("ATmega603", "ATmega103", "AT90S2333", "AT90S4433", "ATtiny12", "ATtiny15"):
        locks = "06"
    elif t in ("ATtiny13", "ATtiny26", "ATtiny2313", "ATtiny25", "ATtiny45", "ATtiny85",
               "ATtiny261", "ATtiny461", "ATtiny861"):
        locks = "03"
    elif 14 <= i <= 25 or 41 <= i <= 54:
        locks = "3F"
    else:
        locks = "fail"
    if t == "ATtiny22":
        fuses = "20"
    elif t in ("AT90S2323", "AT90S2343", "AT90S4434", "AT90S8535"):
        fuses = "21"
    elif t in ("ATmega603", "ATmega103", "AT90S2333", "AT90S4433", "ATmega161", "ATtiny12", "ATtiny15"):
        fuses = "L"
    elif t in ("ATmega8", "ATmega8515", "ATmega8535", "ATmega163", "ATmega16", "ATmega323",
               "ATmega32", "ATtiny13", "ATtiny26"):
        fuses = "LH"
    elif t in ("ATmega162", "ATmega169", "ATmega128", "ATmega64", "ATtiny2313", "ATtiny25",
               "ATtiny45", "ATtiny85", "ATtiny261", "ATtiny461", "ATtiny861") or 41 <= i <= 54:
        fuses = "LHE"
    elif t in ("AT90S1200", "AT90S2313", "AT90S4414", "AT90S8515"):
        fuses = "none"
    else:
        fuses = "fail"
    return locks, fuses


DECODING = {t: _decoding(t) for t in CPU_TYPES}
FUSE_DECODING = {1: "L", 2: "LH", 3: "LHE"}
LOCK_NAMES = ["LB1", "LB2", "BLB01", "BLB02", "BLB11", "BLB12"]


# ---------------------------------------------------------------------------------------
# avrdude.conf

TOKEN = re.compile(r'\s+|#[^\n]*|"((?:[^"\\]|\\.)*)"|([A-Za-z_][A-Za-z0-9_.]*)|(0[xX][0-9A-Fa-f]+|-?[0-9]+)|(.)')


def tokens(text):
    for m in TOKEN.finditer(text):
        if m.group(1) is not None:
            yield ("str", m.group(1))
        elif m.group(2) is not None:
            yield ("id", m.group(2))
        elif m.group(3) is not None:
            yield ("num", int(m.group(3), 0))
        elif m.group(4) is not None:
            yield ("op", m.group(4))


def parse_conf(text):
    """The parts as {id: part} in file order; a part is {"parent", "fields", "mem"}."""
    toks = list(tokens(text))
    pos = 0
    parts = {}

    def statement():
        # key = value {, value} ;   (a value may be several tokens: 0x1e 0x93 0x07, A | B)
        nonlocal pos
        key = toks[pos][1]
        pos += 1
        values = []
        if toks[pos] == ("op", "="):
            pos += 1
            while toks[pos] != ("op", ";"):
                if toks[pos][0] != "op" or toks[pos][1] == "|":
                    values.append(toks[pos])
                pos += 1
        pos += 1  # the ;
        return key, values

    def block(nested):
        nonlocal pos
        fields, mem = {}, {}
        while toks[pos] != ("op", ";"):
            kind, val = toks[pos]
            if nested and kind == "id" and val == "memory":
                name = toks[pos + 1][1]
                pos += 2
                if toks[pos] == ("op", "="):  # memory "x" = NULL;
                    pos += 3
                    mem[name] = None
                    continue
                f, _ = block(False)
                mem[name] = f
            elif kind == "id":
                key, values = statement()
                fields[key] = values
            else:
                pos += 1
        pos += 1
        return fields, mem

    while pos < len(toks):
        kind, val = toks[pos]
        if kind == "id" and val in ("part", "programmer", "serialadapter"):
            pos += 1
            parent = None
            if toks[pos] == ("id", "parent"):
                parent = toks[pos + 1][1]
                pos += 2
            fields, mem = block(val == "part")
            if val == "part":
                pid = fields.get("id", [("str", "")])[0][1]
                parts[pid] = {"parent": parent, "fields": fields, "mem": mem}
        elif kind == "id":
            statement()
        else:
            pos += 1
    return parts


def resolve(parts, pid, seen=()):
    p = parts[pid]
    if p["parent"] is None:
        fields, mem = {}, {}
    else:
        if p["parent"] in seen or p["parent"] not in parts:
            raise SystemExit("avrdude.conf: bad parent of " + pid)
        fields, mem = resolve(parts, p["parent"], seen + (pid,))
        fields = dict(fields)
        mem = {k: dict(v) for k, v in mem.items()}
    fields.update(p["fields"])
    for name, f in p["mem"].items():
        if f is None:
            mem.pop(name, None)
        else:
            mem.setdefault(name, {}).update(f)
    return fields, mem


def num(fields, key, default=None):
    v = fields.get(key)
    if not v or v[0][0] != "num":
        return default
    return v[0][1]


def word(fields, key):
    v = fields.get(key)
    return v[0][1] if v else None


def ms(us):
    return -(-us // 1000)


def avrdude_parts(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        parts = parse_conf(f.read())
    out = []
    for pid in parts:
        fields, mem = resolve(parts, pid)
        desc = word(fields, "desc")
        sig = [t[1] for t in fields.get("signature", []) if t[0] == "num"]
        modes = {t[1] for t in fields.get("prog_modes", [])}
        flash = mem.get("flash")
        if not desc or len(sig) != 3 or sig[0] != 0x1E or "PM_ISP" not in modes or not flash:
            continue
        eeprom = mem.get("eeprom") or {}
        paged = word(flash, "paged") == "yes" and num(flash, "page_size", 0) > 1
        p = {
            "name": desc,
            "sig": tuple(sig),
            "flash": num(flash, "size"),
            "eeprom": num(eeprom, "size", 0),
            "write_delay": ms(num(flash, "max_write_delay", num(flash, "min_write_delay", 0))),
            "erase_delay": ms(num(fields, "chip_erase_delay", 0)),
        }
        if paged:
            p["flash_page"] = num(flash, "page_size")
            p["flash_pages"] = num(flash, "num_pages", p["flash"] // p["flash_page"])
            p["eeprom_page"] = num(eeprom, "page_size", 1) if eeprom else 0
            p["eeprom_pages"] = num(eeprom, "num_pages", p["eeprom"] // max(1, p["eeprom_page"]))
        out.append(p)
    return out


# ---------------------------------------------------------------------------------------
# avr-libc

def libc_headers(include):
    """{device name: header path} from avr/io.h."""
    heads = {}
    names = []
    with open(os.path.join(include, "avr", "io.h"), encoding="utf-8", errors="replace") as f:
        for line in f:
            if re.match(r"\s*#\s*(el)?if\b", line):
                names = re.findall(r"__AVR_(\w+?)__", line)
            m = re.match(r"\s*#\s*include\s*<(avr/io\w+\.h)>", line)
            if m and names:
                for n in names:
                    heads.setdefault(n, os.path.join(include, m.group(1)))
                names = []
    return heads


DEFINE = re.compile(r"\s*#\s*define\s+(\w+)(?:[ \t]+(.*?))?\s*(?:/\*.*)?$")
BV = re.compile(r"(?:\(unsigned char\)\s*)?~\s*_BV\(\s*(\d)\s*\)$")


INCLUDE = re.compile(r'\s*#\s*include\s*"(\w+\.h)"')


def header_lines(path):
    """The header's lines with those of the headers it includes by "name" in their place."""
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = INCLUDE.match(line)
            if m:
                yield from header_lines(os.path.join(os.path.dirname(path), m.group(1)))
            else:
                yield line


def libc_device(path):
    info = {"fuses": [], "locks": set(), "defs": {}}
    pending = {}
    bits = {}
    if True:
        for line in header_lines(path):
            m = DEFINE.match(line)
            if not m:
                continue
            name, value = m.group(1), (m.group(2) or "").strip()
            info["defs"][name] = value
            if name in ("__LOCK_BITS_EXIST", "__BOOT_LOCK_BITS_0_EXIST", "__BOOT_LOCK_BITS_1_EXIST"):
                info["locks"].add(name)
            b = BV.match(value)
            if name.startswith("FUSE_") and b:
                pending[name[5:]] = int(b.group(1))
                bits[name] = 0xFF & ~(1 << int(b.group(1)))
            elif name in ("LFUSE_DEFAULT", "HFUSE_DEFAULT", "EFUSE_DEFAULT", "FUSE_DEFAULT"):
                default = 0xFF
                for term in value.replace("(", " ").replace(")", " ").split("&"):
                    term = term.strip()
                    if term in bits:
                        default &= bits[term]
                    elif re.fullmatch(r"0[xX][0-9A-Fa-f]+|[0-9]+", term):
                        default &= int(term, 0)
                    else:
                        raise SystemExit("%s: cannot read %s" % (path, name))
                index = {"LFUSE_DEFAULT": 0, "FUSE_DEFAULT": 0, "HFUSE_DEFAULT": 1, "EFUSE_DEFAULT": 2}[name]
                while len(info["fuses"]) <= index:
                    info["fuses"].append([])
                info["fuses"][index] = [(n, bit, (default >> bit) & 1) for n, bit in sorted(pending.items(), key=lambda x: x[1])]
                pending = {}
    return info


# ---------------------------------------------------------------------------------------

def cpu_type(names, libc):
    for n in names:
        if n in CPU_TYPES:
            return n
    if libc is None:
        return None
    locks = libc["locks"]
    if "__BOOT_LOCK_BITS_0_EXIST" in locks or "__BOOT_LOCK_BITS_1_EXIST" in locks:
        lock_kind = "3F"
    elif "__LOCK_BITS_EXIST" in locks:
        lock_kind = "03"
    else:
        return None
    fuse_kind = FUSE_DECODING.get(len(libc["fuses"]))
    for t in CPU_TYPES:
        if DECODING[t] == (lock_kind, fuse_kind):
            return t
    return None


def lock_table(ctype, libc):
    kind = DECODING[ctype][0] if ctype else None
    if kind in ("b76", "06"):  # read back into bits 1 and 2
        return [("LB1", 1), ("LB2", 2)]
    if kind not in ("03", "3F") or libc is None:
        return []
    table = []
    if "__LOCK_BITS_EXIST" in libc["locks"]:
        table += [("LB1", 0), ("LB2", 1)]
    if kind == "3F":
        if "__BOOT_LOCK_BITS_0_EXIST" in libc["locks"]:
            table += [("BLB01", 2), ("BLB02", 3)]
        if "__BOOT_LOCK_BITS_1_EXIST" in libc["locks"]:
            table += [("BLB11", 4), ("BLB12", 5)]
    return table


def build(conf, include):
    heads = libc_headers(include)
    groups = {}
    for p in avrdude_parts(conf):
        groups.setdefault(p["sig"], []).append(p)
    keys = ("flash", "eeprom", "flash_page", "flash_pages", "eeprom_page", "eeprom_pages")
    entries = []
    for sig, ps in groups.items():
        first = ps[0]
        for p in ps[1:]:
            if any(p.get(k) != first.get(k) for k in keys):
                raise SystemExit("parts of signature %02X %02X %02X differ in size: %s"
                                 % (sig + (", ".join(q["name"] for q in ps),)))
        names = [p["name"] for p in ps]
        libc = None
        for n in names:
            if n in heads:
                libc = libc_device(heads[n])
                break
        ctype = cpu_type(names, libc)
        e = dict(first)
        e["name"] = "/".join(names)
        e["type"] = ctype
        e["locks"] = lock_table(ctype, libc)
        e["fuses"] = libc["fuses"] if libc else []
        e["write_delay"] = max(p["write_delay"] for p in ps)
        e["erase_delay"] = max(p["erase_delay"] for p in ps)
        entries.append(e)
    return entries


def render(entries):
    L = []
    L.append('<?xml version="1.0" encoding="UTF-16"?>')
    L.append("<!-- AVR CPU signature database of the ISP driver. Generated by make_cpu_signatures.py")
    L.append("     from avrdude's avrdude.conf and avr-libc's device headers; do not edit. -->")
    L.append("<CpuSignatures>")
    L.append("  <LocksEnum>")
    L.append('    <Lock Name=""></Lock>')
    for n in LOCK_NAMES:
        L.append("    <Lock Name=%s>%s</Lock>" % (quoteattr(n), escape(n)))
    L.append("  </LocksEnum>")
    fuse_names = sorted({n for e in entries for byte in e["fuses"] for n, _, _ in byte})
    L.append("  <FusesEnum>")
    L.append('    <Fuse Name=""></Fuse>')
    for n in fuse_names:
        L.append("    <Fuse Name=%s>%s</Fuse>" % (quoteattr(n), escape(n)))
    L.append("  </FusesEnum>")
    L.append("  <Signatures>")
    for e in entries:
        L.append("    <Cpu>")
        L.append("      <CpuName>%s</CpuName>" % escape(e["name"]))
        if e["type"]:
            L.append("      <CpuType>act%s</CpuType>" % e["type"])
        L.append('      <Sig byte1="0x%02X" byte2="0x%02X" byte3="0x%02X" byte4="0x00"/>' % e["sig"])
        L.append('      <FlashOpt EraseBeforeFlash="%d" WriteDelay="%d" EraseDelay="%d"/>'
                 % (1 if "flash_page" in e else 0, e["write_delay"], e["erase_delay"]))
        L.append('      <MemSize Flash="%d" EEPROM="%d"/>' % (e["flash"], e["eeprom"]))
        if "flash_page" in e:
            L.append('      <PageSize Flash="%d" EEPROM="%d"/>' % (e["flash_page"], e["eeprom_page"]))
            L.append('      <PageNo Flash="%d" EEPROM="%d"/>' % (e["flash_pages"], e["eeprom_pages"]))
        if e["locks"]:
            L.append("      <LocksLow>")
            for n, bit in e["locks"]:
                L.append('        <Bit Bit="%d" Name=%s Default="1"/>' % (bit, quoteattr(n)))
            L.append("      </LocksLow>")
        for tag, byte in zip(("FusesLow", "FusesHigh", "FusesExt"), e["fuses"]):
            if not byte:
                continue
            L.append("      <%s>" % tag)
            for n, bit, default in byte:
                L.append('        <Bit Bit="%d" Name=%s Default="%d"/>' % (bit, quoteattr(n), default))
            L.append("      </%s>" % tag)
        L.append("    </Cpu>")
    L.append("  </Signatures>")
    L.append("</CpuSignatures>")
    return "\ufeff" + "\r\n".join(L) + "\r\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--conf", default="/etc/avrdude.conf")
    ap.add_argument("--include", default="/usr/lib/avr/include")
    ap.add_argument("--check", action="store_true")
    ap.add_argument("output", nargs="?", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "CpuSignatures.xml"))
    a = ap.parse_args()
    data = render(build(a.conf, a.include)).encode("utf-16-le")
    if a.check:
        try:
            with open(a.output, "rb") as f:
                same = f.read() == data
        except OSError:
            same = False
        if not same:
            print("%s differs from what its sources give" % a.output, file=sys.stderr)
        return 0 if same else 1
    tmp = a.output + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, a.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
