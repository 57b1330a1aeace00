#!/usr/bin/env python3
"""Test oracle for the CPU signature database, read independently of its generator.

Prints one line per ISP part of avrdude.conf with a $1E signature:
  part|NAME|SIG (6 hex digits)|FLASH|EEPROM|FLASH PAGE (0 when unpaged)
and, for each of them that avr-gcc knows, what avr-libc's headers say through the
preprocessor:
  libc|NAME|SIG|FLASHEND+1|SPM_PAGESIZE (0 when undefined)|E2END+1
"""
import concurrent.futures
import re
import subprocess
import sys

conf = sys.argv[1] if len(sys.argv) > 1 else "/etc/avrdude.conf"

parts, order = {}, []
cur = mem = None
for raw in open(conf, encoding="utf-8", errors="replace"):
    line = raw.split("#", 1)[0].rstrip() if '"' not in raw else raw.rstrip()
    m = re.match(r'^part(?:\s+parent\s+"([^"]+)")?\s*$', line)
    if m:
        base = parts[m.group(1)] if m.group(1) else {"mem": {}}
        cur = {k: v for k, v in base.items() if k not in ("mem", "id", "desc")}
        cur["mem"] = {k: dict(v) for k, v in base["mem"].items()}
        mem = None
        continue
    if cur is None:
        continue
    if line == ";":
        parts[cur.get("id", "")] = cur
        order.append(cur.get("id", ""))
        cur = None
        continue
    m = re.match(r'^\s+memory\s+"([^"]+)"\s*$', line)
    if m:
        mem = cur["mem"].setdefault(m.group(1), {})
        continue
    if re.match(r"^\s+;\s*$", line):
        mem = None
        continue
    m = re.match(r'^\s+(\w+)\s*=\s*(.*?);?\s*$', line)
    if m:
        (mem if mem is not None else cur)[m.group(1)] = m.group(2).strip().strip('"')

def libc(name):
    r = subprocess.run(["avr-gcc", "-mmcu=" + name.lower(), "-E", "-dM", "-x", "c", "-"],
                       input="#include <avr/io.h>\n", capture_output=True, text=True)
    return r.stdout if r.returncode == 0 else ""


isp = []
for pid in order:
    p = parts[pid]
    sig = p.get("signature", "").split()
    if "PM_ISP" not in p.get("prog_modes", "") or len(sig) != 3 or int(sig[0], 16) != 0x1E:
        continue
    flash = p["mem"].get("flash", {})
    if "size" not in flash:
        continue
    eeprom = p["mem"].get("eeprom", {})
    page = int(flash.get("page_size", "0"), 0) if flash.get("paged") == "yes" else 0
    s = "".join("%02X" % int(x, 16) for x in sig)
    print("part|%s|%s|%d|%d|%d" % (p["desc"], s, int(flash["size"], 0), int(eeprom.get("size", "0"), 0), page))
    isp.append(p["desc"])

# The preprocessor runs are most of the time: a few at once.
with concurrent.futures.ThreadPoolExecutor(4) as pool:
    macros = list(pool.map(libc, isp))
for name, out in zip(isp, macros):
    d = dict(re.findall(r"^#define (\w+) (.*)$", out, re.M))
    def n(k):
        v = d.get(k)
        if v is None:
            return None
        v = re.sub(r"(?<=[0-9A-Fa-f])[UL]+\b", "", v)
        if not re.fullmatch(r"[0-9A-Fa-fxX+\-*/() ]+", v):
            raise SystemExit("cannot read %s = %s" % (k, v))
        return int(eval(v, {"__builtins__": {}}))
    if n("SIGNATURE_0") is None:
        continue
    ls = "%02X%02X%02X" % (n("SIGNATURE_0"), n("SIGNATURE_1"), n("SIGNATURE_2"))
    print("libc|%s|%s|%d|%d|%d" % (name, ls, n("FLASHEND") + 1, n("SPM_PAGESIZE") or 0, n("E2END") + 1))
