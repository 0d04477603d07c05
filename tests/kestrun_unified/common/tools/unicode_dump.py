# Writes Python's view of every code point (upper, lower and case-folded forms, white space,
# unassigned ranges) and its code page 437 codec, for the text tests to compare with. Run by
# the build, on the build machine, so that every platform's tests read the same file.
import sys, unicodedata

def points(s):
    return ' '.join('%X' % ord(ch) for ch in s)

with open(sys.argv[1], 'w', encoding='ascii', newline='\n') as out:
    out.write('version %s\n' % unicodedata.unidata_version)
    run = None
    for cp in range(0x110000):
        c = chr(cp)
        category = unicodedata.category(c)
        if category == 'Cn':
            if run is None:
                run = cp
        elif run is not None:
            out.write('unassigned %X %X\n' % (run, cp - 1))
            run = None
        if 0xD800 <= cp <= 0xDFFF:
            continue
        upper, lower, folded = c.upper(), c.lower(), c.casefold()
        white = category == 'Zs' or unicodedata.bidirectional(c) in ('WS', 'B', 'S')
        if upper != c or lower != c or folded != c or white:
            out.write('map %X;%s;%s;%s;%d\n' % (cp, points(upper), points(lower), points(folded), white))
    if run is not None:
        out.write('unassigned %X 10FFFF\n' % run)
    out.write('cp437 %s\n' % points(bytes(range(256)).decode('cp437')))
    out.write('end\n')
