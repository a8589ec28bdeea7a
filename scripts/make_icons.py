#!/usr/bin/env python3
"""Draws the window and tray icons as 16-colour XPM files under res/icons, and the
desktop icon (the window icon's picture) as PNG files under dist/icons.

The picture: two boxes (the two channels) with one arrow each way between them.
Icon 128 is the window icon; 133 and 134 are the two tray pictures, the same figure
in two colourings so that the tray shows traffic by switching between them.
The desktop's sizes are whole multiples of the two figures, each pixel a square block,
so every size keeps the sharp pixel look of the original.
Run from the repository root: scripts/make_icons.py
"""
import os
import struct
import zlib

# Sixteen colours, as a classic 16-colour icon has them.
PALETTE = {
    'k': '#000000', 'w': '#FFFFFF', 'g': '#808080', 'l': '#C0C0C0',
    'b': '#000080', 'B': '#0000FF', 'r': '#800000', 'R': '#FF0000',
    'n': '#008000', 'N': '#00FF00', 'y': '#808000', 'Y': '#FFFF00',
    'c': '#008080', 'C': '#00FFFF', 'm': '#800080', 'M': '#FF00FF',
}

# Colourings of the figure's parts: O box frame, F box fill, U arrow to the right,
# L arrow to the left, S screen lines in the boxes.
SCHEMES = {
    128: {'O': 'k', 'F': 'w', 'U': 'B', 'L': 'R', 'S': 'g'},
    133: {'O': 'b', 'F': 'C', 'U': 'n', 'L': 'n', 'S': 'c'},
    134: {'O': 'r', 'F': 'Y', 'U': 'R', 'L': 'R', 'S': 'y'},
}

FIGURE_32 = [
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "OOOOOOOOO              OOOOOOOOO",
    "OFFFFFFFO              OFFFFFFFO",
    "OFSSSSSFO              OFSSSSSFO",
    "OFFFFFFFO        U     OFFFFFFFO",
    "OFSSSSSFO        UU    OFSSSSSFO",
    "OFFFFFFFO        UUU   OFFFFFFFO",
    "OFSSSSSFO UUUUUUUUUUU  OFSSSSSFO",
    "OFFFFFFFO UUUUUUUUUUUU OFFFFFFFO",
    "OFSSSSSFO UUUUUUUUUUU  OFSSSSSFO",
    "OFFFFFFFO        UUU   OFFFFFFFO",
    "OFSSSSSFO        UU    OFSSSSSFO",
    "OFFFFFFFO        U     OFFFFFFFO",
    "OFSSSSSFO              OFSSSSSFO",
    "OFFFFFFFO     L        OFFFFFFFO",
    "OFSSSSSFO    LL        OFSSSSSFO",
    "OFFFFFFFO   LLL        OFFFFFFFO",
    "OFSSSSSFO  LLLLLLLLLLL OFSSSSSFO",
    "OFFFFFFFO LLLLLLLLLLLL OFFFFFFFO",
    "OFSSSSSFO  LLLLLLLLLLL OFSSSSSFO",
    "OFFFFFFFO   LLL        OFFFFFFFO",
    "OFFFFFFFO    LL        OFFFFFFFO",
    "OOOOOOOOO     L        OOOOOOOOO",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
]

FIGURE_16 = [
    "                ",
    "                ",
    "OOOO        OOOO",
    "OFFO        OFFO",
    "OFFO    UU  OFFO",
    "OFFO UUUUUU OFFO",
    "OFFO    UU  OFFO",
    "OFFO        OFFO",
    "OFFO        OFFO",
    "OFFO  LL    OFFO",
    "OFFO LLLLLL OFFO",
    "OFFO  LL    OFFO",
    "OFFO        OFFO",
    "OOOO        OOOO",
    "                ",
    "                ",
]


def write_xpm(path, name, figure, scheme):
    rows = [''.join(scheme.get(c, ' ') if c != ' ' else ' ' for c in row) for row in figure]
    used = sorted({c for row in rows for c in row})
    with open(path, 'w', encoding='ascii') as f:
        f.write('/* XPM */\n')
        f.write('static const char *%s[] = {\n' % name)
        f.write('"%d %d %d 1",\n' % (len(rows[0]), len(rows), len(used)))
        for c in used:
            f.write('"%s c %s",\n' % (c, 'None' if c == ' ' else PALETTE[c]))
        f.write(',\n'.join('"%s"' % row for row in rows))
        f.write('\n};\n')


# Desktop icon sizes (the hicolor theme's usual ones) and the figure each is scaled from.
DESKTOP_SIZES = {16: FIGURE_16, 32: FIGURE_32, 48: FIGURE_16, 64: FIGURE_32,
                 128: FIGURE_32, 256: FIGURE_32}


def png_chunk(kind, data):
    body = kind + data
    return struct.pack('>I', len(data)) + body + struct.pack('>I', zlib.crc32(body))


def write_png(path, figure, scheme, size):
    """An 8-bit RGBA PNG of `figure` scaled up `size / len(figure)` times; blanks are
    transparent. Written the same way every time, so unchanged pictures stay unchanged."""
    scale = size // len(figure)
    assert scale * len(figure) == size, 'sizes must be whole multiples of the figure'
    raw = bytearray()
    for row in figure:
        line = bytearray([0])  # filter type 0: the bytes as they are
        for c in row:
            if c == ' ':
                pixel = b'\0\0\0\0'
            else:
                pixel = bytes.fromhex(PALETTE[scheme[c]][1:]) + b'\xff'
            line += pixel * scale
        raw += bytes(line) * scale
    with open(path, 'wb') as f:
        f.write(b'\x89PNG\r\n\x1a\n')
        f.write(png_chunk(b'IHDR', struct.pack('>IIBBBBB', size, size, 8, 6, 0, 0, 0)))
        f.write(png_chunk(b'IDAT', zlib.compress(bytes(raw), 9)))
        f.write(png_chunk(b'IEND', b''))


def main():
    for figure in (FIGURE_32, FIGURE_16):
        assert all(len(row) == len(figure) for row in figure), 'figure must be square'
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..')
    out = os.path.join(root, 'res', 'icons')
    os.makedirs(out, exist_ok=True)
    for icon, scheme in SCHEMES.items():
        for size, figure in ((32, FIGURE_32), (16, FIGURE_16)):
            name = 'icon%d_%d' % (icon, size)
            write_xpm(os.path.join(out, name + '.xpm'), name, figure, scheme)
    desktop = os.path.join(root, 'dist', 'icons')
    os.makedirs(desktop, exist_ok=True)
    for size, figure in DESKTOP_SIZES.items():
        write_png(os.path.join(desktop, 'kavrel-%d.png' % size), figure, SCHEMES[128], size)


if __name__ == '__main__':
    main()
