"""A PNG reader of our own for the end-to-end tests, and pngcheck over every PNG they read."""

import shutil
import struct
import subprocess
import zlib

PNGCHECK = shutil.which("pngcheck")
SIGNATURE = b"\x89PNG\r\n\x1a\n"
CHANNELS = {2: 3, 6: 4}  # RGB, RGBA: the two colour types our PNGs use


def pngcheck_problems(path):
    """What pngcheck says is wrong with the file: None when it finds nothing, or when it
    is not installed (scripts/setup.sh --test installs it)."""
    if PNGCHECK is None:
        return None
    result = subprocess.run([PNGCHECK, path], capture_output=True, text=True, timeout=120)
    return None if result.returncode == 0 else result.stdout + result.stderr


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    return a if pa <= pb and pa <= pc else b if pb <= pc else c


def unfilter(data, width, height, bpp):
    """The raw rows of 8-bit samples behind the five filter types."""
    stride = width * bpp
    rows, previous, at = [], bytes(stride), 0
    for _ in range(height):
        kind, line = data[at], bytearray(data[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            left = line[i - bpp] if i >= bpp else 0
            up, corner = previous[i], previous[i - bpp] if i >= bpp else 0
            add = {0: 0, 1: left, 2: up, 3: (left + up) // 2, 4: paeth(left, up, corner)}[kind]
            line[i] = (line[i] + add) & 0xFF
        rows.append(bytes(line))
        previous = line
    assert at == len(data), "image data of another size than the header says"
    return rows


def read_png(path):
    """The chunk names in order, the header fields, the sBIT bytes and every pixel as
    (red, green, blue, alpha), row by row; alpha is 255 for RGB. Checks the CRCs."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == SIGNATURE, "no PNG signature"
    chunks, sbit, idat, at, header = [], None, b"", 8, None
    while at < len(data):
        length, name = struct.unpack_from(">I4s", data, at)
        body = data[at + 8:at + 8 + length]
        (crc,) = struct.unpack_from(">I", data, at + 8 + length)
        assert crc == zlib.crc32(name + body), "bad CRC in %s" % name
        chunks.append(name.decode("ascii"))
        if name == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif name == b"sBIT":
            sbit = tuple(body)
        elif name == b"IDAT":
            idat += body
        at += 12 + length
    width, height, depth, color_type, compression, filtering, interlace = header
    assert (depth, compression, filtering, interlace) == (8, 0, 0, 0)
    bpp = CHANNELS[color_type]
    rows = unfilter(zlib.decompress(idat), width, height, bpp)
    pixels = []
    for row in rows:
        for x in range(width):
            p = row[x * bpp:(x + 1) * bpp]
            pixels.append(tuple(p) if bpp == 4 else tuple(p) + (255,))
    return {"width": width, "height": height, "color_type": color_type, "chunks": chunks,
            "sbit": sbit, "pixels": pixels, "problems": pngcheck_problems(path)}
