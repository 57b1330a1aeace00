# Prints the text of each page of a PDF file made by Qt: "--- page N", then one line per
# text object, glyphs mapped back through the fonts' ToUnicode tables (python3 and zlib).
# Usage: pdf_text.py FILE
import re, sys, zlib

data = open(sys.argv[1], 'rb').read()
objects = {int(m.group(1)): m.group(2) for m in re.finditer(rb'(\d+) 0 obj(.*?)endobj', data, re.S)}

def ref(obj, key):
    m = re.search(rb'/' + key + rb'\s+(\d+) 0 R', obj)
    return objects[int(m.group(1))] if m else None

def stream(obj):
    body = re.search(rb'stream\r?\n(.*)endstream', obj, re.S).group(1)
    return zlib.decompress(body) if b'/FlateDecode' in obj else body

def cmap(obj):
    text, codes = stream(obj).decode('latin-1'), {}
    for section in re.findall(r'beginbfrange(.*?)endbfrange', text, re.S):
        for first, last, target in re.findall(r'<(\w+)>\s*<(\w+)>\s*(\[[^\]]*\]|<\w+>)', section):
            if target.startswith('['):
                for i, u in enumerate(re.findall(r'<(\w+)>', target)):
                    codes[int(first, 16) + i] = chr(int(u, 16))
            else:
                for c in range(int(first, 16), int(last, 16) + 1):
                    codes[c] = chr(int(target[1:-1], 16) + c - int(first, 16))
    for section in re.findall(r'beginbfchar(.*?)endbfchar', text, re.S):
        for code, u in re.findall(r'<(\w+)>\s*<(\w+)>', section):
            codes[int(code, 16)] = chr(int(u, 16))
    return codes

pages_root = next(o for o in objects.values() if re.search(rb'/Type\s*/Pages', o))
kids = [int(k) for k in re.findall(rb'(\d+) 0 R', re.search(rb'/Kids\s*\[(.*?)\]', pages_root, re.S).group(1))]
for number, kid in enumerate(kids, 1):
    page = objects[kid]
    resources = ref(page, rb'Resources') or page
    fonts_obj = re.search(rb'/Font\s*(<<.*?>>|\d+ 0 R)', resources, re.S).group(1)
    if fonts_obj.endswith(b'R'):
        fonts_obj = objects[int(fonts_obj.split()[0])]
    fonts = {name: cmap(ref(objects[int(n)], rb'ToUnicode'))
             for name, n in re.findall(rb'/(\w+)\s+(\d+) 0 R', fonts_obj)}
    content = stream(ref(page, rb'Contents')).decode('latin-1')
    lines, current, font = [], '', {}
    for m in re.finditer(r'/(\w+) [\d.]+ Tf|<(\w*)> Tj|\bET\b', content):
        if m.group(1):
            font = fonts.get(m.group(1).encode(), {})
        elif m.group(2) is not None:
            h = m.group(2)
            current += ''.join(font.get(int(h[i:i + 4], 16), '?') for i in range(0, len(h), 4))
        else:
            lines.append(current.replace('\t', ' ').strip())
            current = ''
    print('--- page %d' % number)
    print('\n'.join(l for l in lines if l))
