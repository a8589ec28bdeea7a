#!/usr/bin/env python3
"""Draws the window and tray icons as 16-colour XPM files under res/icons.

The picture: two boxes (the two channels) with one arrow each way between them.
Icon 128 is the window icon; 133 and 134 are the two tray pictures, the same figure
in two colourings so that the tray shows traffic by switching between them.
Run from the repository root: scripts/make_icons.py
"""
import os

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


def main():
    for figure in (FIGURE_32, FIGURE_16):
        assert all(len(row) == len(figure) for row in figure), 'figure must be square'
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'res', 'icons')
    os.makedirs(out, exist_ok=True)
    for icon, scheme in SCHEMES.items():
        for size, figure in ((32, FIGURE_32), (16, FIGURE_16)):
            name = 'icon%d_%d' % (icon, size)
            write_xpm(os.path.join(out, name + '.xpm'), name, figure, scheme)


if __name__ == '__main__':
    main()
