"""kvzmake end to end: pictures of every kind through every stream type and option give
back their pixel words, kvz2bmp's pictures come back word for word, and the failures."""

import os
import resource
import struct
import subprocess
import tempfile
import unittest
import zlib

import kvzfiles
import pngfiles

KVZMAKE = os.path.abspath(os.environ["KVZMAKE"])
KVZ2BMP = os.path.abspath(os.environ["KVZ2BMP"])
TYPES = ["stored", "lz77", "huffman4", "huffman8", "run-length", "diff8", "diff16"]
USAGE = b"usage: kvzmake "
MAX_DECODED = (1 << 24) - 1


def narrow(value, bits=8):
    """A channel of 8 (or 16) bits to 5, rounding to the nearest."""
    top = (1 << bits) - 1
    return (value * 31 + top // 2) // top


def word(red, green, blue, bits=8):
    return narrow(red, bits) | narrow(green, bits) << 5 | narrow(blue, bits) << 10


# ---- pictures written here

def bmp24(width, rows):
    """A bottom-up 24-bit BMP of (r, g, b) rows, first row on top."""
    stride = (width * 3 + 3) // 4 * 4
    data = b"".join(bytes(c for r, g, b in row for c in (b, g, r)).ljust(stride, b"\0")
                    for row in reversed(rows))
    return bmp_headers(width, len(rows), 24, 0, len(data)) + data


def bmp32(width, rows, top_down=True):
    """A 32-bit BI_RGB BMP of (r, g, b, a) rows."""
    data = b"".join(bytes(c for r, g, b, a in row for c in (b, g, r, a))
                    for row in (rows if top_down else reversed(rows)))
    return bmp_headers(width, -len(rows) if top_down else len(rows), 32, 0, len(data)) + data


def bmp_headers(width, height, bits, compression, data_size, info_size=40):
    offset = 14 + info_size
    return (b"BM" + struct.pack("<IHHI", offset + data_size, 0, 0, offset) +
            struct.pack("<IiiHHIIiiII", info_size, width, height, 1, bits, compression,
                        data_size, 2835, 2835, 0, 0).ljust(info_size, b"\0"))


def png(width, height, color_type, depth, samples, palette=None, trns=None):
    """A PNG of rows of samples (one list of ints per row, already of the depth)."""
    def chunk(name, body):
        return struct.pack(">I", len(body)) + name + body + struct.pack(
            ">I", zlib.crc32(name + body))
    raw = b""
    for row in samples:
        if depth == 16:
            raw += b"\0" + b"".join(struct.pack(">H", s) for s in row)
        elif depth == 8:
            raw += b"\0" + bytes(row)
        else:
            bits = "".join(format(s, "0%db" % depth) for s in row)
            bits += "0" * (-len(bits) % 8)
            raw += b"\0" + bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))
    out = pngfiles.SIGNATURE + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth,
                                                         color_type, 0, 0, 0))
    if palette is not None:
        out += chunk(b"PLTE", b"".join(bytes(c) for c in palette))
    if trns is not None:
        out += chunk(b"tRNS", trns)
    return out + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


def png_cases():
    """(name, file, expected words, clear pixels) for every colour type: 7 x 5 pixels."""
    w, h = 7, 5
    cases = []
    grey8 = [[(x * 40 + y * 9) % 256 for x in range(w)] for y in range(h)]
    cases.append(("grey 8", png(w, h, 0, 8, grey8),
                  [word(v, v, v) for row in grey8 for v in row], set()))
    grey16 = [[(x * 9000 + y * 1234) % 65536 for x in range(w)] for y in range(h)]
    cases.append(("grey 16", png(w, h, 0, 16, grey16),
                  [word(v, v, v, 16) for row in grey16 for v in row], set()))
    grey2 = [[(x + y) % 4 for x in range(w)] for y in range(h)]
    cases.append(("grey 2", png(w, h, 0, 2, grey2),
                  [word(v * 85, v * 85, v * 85) for row in grey2 for v in row], set()))
    ga = [[c for x in range(w) for c in ((x * 30) % 256, 0 if (x + y) % 3 == 0 else 200)]
          for y in range(h)]
    cases.append(("grey+alpha 8", png(w, h, 4, 8, ga),
                  [word(row[2 * x], row[2 * x], row[2 * x]) for row in ga for x in range(w)],
                  {y * w + x for y in range(h) for x in range(w) if (x + y) % 3 == 0}))
    rgb = [[c for x in range(w) for c in (x * 36, y * 60, 255 - x * 30)] for y in range(h)]
    cases.append(("RGB 8", png(w, h, 2, 8, rgb),
                  [word(*row[3 * x:3 * x + 3]) for row in rgb for x in range(w)], set()))
    rgb16 = [[c for x in range(w) for c in (x * 9000, 65535 - y * 7000, 1234 * x)]
             for y in range(h)]
    cases.append(("RGB 16", png(w, h, 2, 16, rgb16),
                  [word(*row[3 * x:3 * x + 3], bits=16) for row in rgb16 for x in range(w)],
                  set()))
    rgba = [[c for x in range(w) for c in (x * 36, y * 60, 77, 0 if x == y else 255)]
            for y in range(h)]
    cases.append(("RGBA 8", png(w, h, 6, 8, rgba),
                  [word(*row[4 * x:4 * x + 3]) for row in rgba for x in range(w)],
                  {y * w + y for y in range(h) if y < w}))
    rgba16 = [[c for x in range(w) for c in (x * 9000, y * 9000, 40000, 0 if x == 0 else 65535)]
              for y in range(h)]
    cases.append(("RGBA 16", png(w, h, 6, 16, rgba16),
                  [word(*row[4 * x:4 * x + 3], bits=16) for row in rgba16 for x in range(w)],
                  {y * w for y in range(h)}))
    palette = [(10, 20, 30), (255, 0, 0), (0, 255, 0), (0, 0, 255), (128, 128, 128)]
    indices = [[(x * 3 + y) % 5 for x in range(w)] for y in range(h)]
    cases.append(("palette 4", png(w, h, 3, 4, indices, palette=palette, trns=b"\xff\x00"),
                  [word(*palette[i]) for row in indices for i in row],
                  {y * w + x for y in range(h) for x in range(w) if indices[y][x] == 1}))
    return cases


# ---- what a KVZ file holds

def content_of(path):
    """The decoded bytes of a stored KVZ file."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[0] >> 4 == 0, "not a stored stream"
    return data[4:]


def header_of(content):
    magic, width, height, palette_size, no_palette, _, key, _ = struct.unpack_from(
        "<4sIIIiIHH", content)
    return magic, width, height, palette_size, no_palette, key


def pixel_words(kvz, workdir):
    """The pixel words of any KVZ file, through kvz2bmp's BMP (red and blue swapped
    back; key-coloured pixels without their mark)."""
    bmp = os.path.join(workdir, "check.bmp")
    result = subprocess.run([KVZ2BMP, kvz, bmp], capture_output=True, timeout=120)
    assert result.returncode == 0, result.stderr
    with open(bmp, "rb") as f:
        data = f.read()
    offset, = struct.unpack_from("<I", data, 10)
    width, height = struct.unpack_from("<ii", data, 18)
    stride = (width * 2 + 3) // 4 * 4
    words = []
    for y in range(-height):
        for x in range(width):
            dib, = struct.unpack_from("<H", data, offset + y * stride + 2 * x)
            words.append((dib >> 10) & 0x1F | dib & 0x83E0 | (dib & 0x1F) << 10)
    return words


def run(*args, **kwargs):
    return subprocess.run([KVZMAKE, *args], capture_output=True, timeout=300, **kwargs)


class KvzMakeTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def make(self, *args):
        result = run(*args)
        self.assertEqual((result.returncode, result.stderr, result.stdout), (0, b"", b""))
        return result

    def expect_words(self, source, words, clear=(), key=None, options=()):
        """Every type, with and without --vram-safe, gives the words (clear pixels the
        key); the smallest file is no larger than any."""
        stored = self.path("stored.kvz")
        self.make(*options, "--type", "stored", source, stored)
        magic, width, height, palette_size, no_palette, got_key = header_of(content_of(stored))
        self.assertEqual(magic, kvzfiles.MAGIC)
        if key is not None:
            self.assertEqual(got_key, key)
        expected = [got_key if i in clear else w for i, w in enumerate(words)]
        self.assertNotIn(got_key, [w & 0x7FFF for i, w in enumerate(words) if i not in clear]
                         if key is None else [])
        sizes = {}
        for kind in TYPES + ["smallest"]:
            for vram in ([], ["--vram-safe"]):
                with self.subTest(source=os.path.basename(source), type=kind, vram=vram):
                    out = self.path("out.kvz")
                    self.make(*options, *vram, "--type", kind, source, out)
                    self.assertEqual(pixel_words(out, self.dir), expected)
                    sizes[kind + "".join(vram)] = os.path.getsize(out)
        self.assertEqual(sizes["smallest"], min(sizes[t] for t in TYPES))
        return width, height

    def test_pngs_of_every_colour_type(self):
        for name, data, words, clear in png_cases():
            source = self.write(name.replace(" ", "_") + ".png", data)
            self.assertIsNone(pngfiles.pngcheck_problems(source))
            with self.subTest(png=name):
                self.assertEqual(self.expect_words(source, words, clear), (7, 5))

    def test_edge_pictures(self):
        # 1 x 1, a flat picture, odd widths, a picture of every 15-bit colour.
        self.expect_words(self.write("one.bmp", bmp24(1, [[(255, 128, 0)]])),
                          [word(255, 128, 0)])
        flat = self.write("flat.bmp", bmp24(64, [[(9, 9, 9)] * 64] * 48))
        self.expect_words(flat, [word(9, 9, 9)] * 64 * 48)
        for width in (3, 7, 33):
            rows = [[(x * 7 % 256, y * 50 % 256, (x * y) % 256) for x in range(width)]
                    for y in range(5)]
            self.expect_words(self.write("odd%d.bmp" % width, bmp24(width, rows)),
                              [word(*p) for row in rows for p in row])
        # Every colour once, as a 16-bit BMP: no colour is free, and none is needed.
        every = [(i & 0x1F) << 10 | i & 0x3E0 | (i >> 10) for i in range(1 << 15)]
        data = b"".join(struct.pack("<H", w) for w in every)
        source = self.write("every.bmp", bmp_headers(256, -128, 16, 0, len(data)) + data)
        out = self.path("every.kvz")
        self.make("--type", "stored", source, out)
        self.assertEqual(pixel_words(out, self.dir), list(range(1 << 15)))

    def test_transparency_and_key(self):
        rows = [[(200, 10, 10, 255), (0, 0, 0, 0), (10, 200, 10, 255)]]
        source = self.write("alpha.bmp", bmp32(3, rows))
        # The first colour not used is 0 (black is not used by an opaque pixel).
        self.expect_words(source, [word(200, 10, 10), 0, word(10, 200, 10)], clear={1}, key=0)
        # --key sets the colour of the clear pixels and the header's key.
        keyed = [word(200, 10, 10), word(255, 0, 255), word(10, 200, 10)]
        self.expect_words(source, keyed, clear={1}, key=word(255, 0, 255),
                          options=("--key", "FF00ff"))
        # Black used: the next colour up.
        rows = [[(0, 0, 0, 255), (0, 0, 0, 0)]]
        self.expect_words(self.write("black.bmp", bmp32(2, rows)), [0, 1], clear={1}, key=1)

    def test_kvz2bmp_pictures_come_back(self):
        # Words with every channel value, some with bit 15, and key-coloured ones.
        words = [(i % 32) | (i // 32 % 32) << 5 | (i * 7 % 32) << 10 | (0x8000 if i % 3 else 0)
                 for i in range(31 * 33)]
        key = words[4] & 0x7FFF
        kvz = self.write("source.kvz", kvzfiles.stored(kvzfiles.kvz_content(
            width=31, height=33, pixels=b"".join(struct.pack("<H", w) for w in words),
            transparent=key)))
        unmarked = [w & 0x7FFF if w & 0x7FFF == key else w for w in words]
        for picture in ("back.bmp", "back.png"):
            with self.subTest(picture=picture):
                subprocess.run([KVZ2BMP, kvz, self.path(picture)], check=True, timeout=60)
                out = self.path("again.kvz")
                # The PNG marks key pixels transparent: with the key named they come back.
                self.make("--key", "%02X%02X%02X" % tuple(
                    (key >> s & 0x1F) * 255 // 31 for s in (0, 5, 10)),
                    "--type", "stored", self.path(picture), out)
                got = [w for w in struct.unpack("<%dH" % len(words), content_of(out)[28:])]
                expected = unmarked if picture.endswith(".bmp") else [w & 0x7FFF
                                                                     for w in unmarked]
                self.assertEqual(got, expected)
                self.assertEqual(header_of(content_of(out))[1:3], (31, 33))

    def test_palette(self):
        source = self.write("p.bmp", bmp24(2, [[(1, 2, 3), (4, 5, 6)]]))
        palette = self.write("palette.bin", bytes(range(7)))
        out = self.path("p.kvz")
        self.make("--palette", palette, "--type", "stored", source, out)
        content = content_of(out)
        self.assertEqual(header_of(content)[3:5], (7, 0))
        self.assertEqual(content[28:35], bytes(range(7)))
        self.assertEqual(pixel_words(out, self.dir), [word(1, 2, 3), word(4, 5, 6)])
        result = run("--palette", palette, "--type", "diff16", source, out)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"odd number of bytes", result.stderr)

    def test_failures(self):
        good = self.write("good.bmp", bmp24(2, [[(1, 2, 3), (4, 5, 6)]]))
        out = self.path("out.kvz")
        # A BMP whose header claims more pixels than a KVZ file holds.
        huge = self.write("huge.bmp", bmp_headers(4096, 4096, 24, 0, 0))
        palette8 = self.write("pal.bmp", bmp_headers(2, 1, 8, 0, 4) + b"\0\0\0\0")
        cases = [
            ("missing", [self.path("nothing.png"), out], b"nothing.png: unreadable"),
            ("text", [self.write("t.png", b"hello"), out], b"t.png: not a picture"),
            ("8-bit BMP", [palette8, out], b"pal.bmp: unsupported BMP variant"),
            ("cut BMP", [self.write("cut.bmp", bmp24(2, [[(1, 2, 3), (4, 5, 6)]])[:-3]), out],
             b"cut.bmp: damaged BMP file"),
            ("cut PNG", [self.write("cut.png", png_cases()[0][1][:-30]), out],
             b"cut.png: damaged PNG file"),
            ("huge", [huge, out], b"huge.bmp: too large for a KVZ file: 4,096 x 4,096 pixels"),
            ("directory", [self.dir, out], b"not a regular file"),
            ("output is input", [good, good], b"good.bmp: is the input file itself"),
            ("missing palette", ["--palette", self.path("none"), good, out], b"none: unreadable"),
        ]
        for name, args, message in cases:
            with self.subTest(name):
                result = run(*args)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertTrue(result.stderr.startswith(b"kvzmake: "), result.stderr)
                self.assertIn(message, result.stderr)
                self.assertFalse(os.path.exists(out))
        for args in ([], [good], [good, out, "extra"], ["--type", "zip", good, out],
                     ["--key", "12345", good, out], ["--bogus", good, out], ["--type"]):
            with self.subTest(usage=args):
                result = run(*args)
                self.assertEqual(result.returncode, 2)
                self.assertIn(USAGE, result.stderr)
        # Every colour opaque and a clear pixel too: no key is free.
        every = [(i >> 10, (i >> 5) & 0x1F, i & 0x1F) for i in range(1 << 15)]
        rows = [[(r * 255 // 31, g * 255 // 31, b * 255 // 31, 255)
                 for r, g, b in every[y * 256:(y + 1) * 256]] for y in range(128)]
        rows.append([(0, 0, 0, 0)] * 256)
        result = run(self.write("full.bmp", bmp32(256, rows)), out)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"name one with --key", result.stderr)

    def test_file_size_limit(self):
        source = self.write("g.bmp", bmp24(40, [[(x * 6, y * 6, 0) for x in range(40)]
                                                  for y in range(40)]))
        out = self.path("limited.kvz")

        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (1024, 1024))
        result = run("--type", "stored", source, out, preexec_fn=limit)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr,
                         ("kvzmake: %s: cannot write: File too large\n" % out).encode())
        self.assertEqual(sorted(os.listdir(self.dir)), ["g.bmp"])

    def test_standard_output(self):
        source = self.write("s.bmp", bmp24(3, [[(1, 2, 3), (200, 100, 50), (9, 9, 9)]]))
        self.make(source, self.path("file.kvz"))
        piped = run(source, "-")
        self.assertEqual((piped.returncode, piped.stderr), (0, b""))
        with open(self.path("file.kvz"), "rb") as f:
            self.assertEqual(piped.stdout, f.read())

    def test_existing_output_keeps_its_mode(self):
        source = self.write("m.bmp", bmp24(1, [[(1, 1, 1)]]))
        out = self.write("m.kvz", b"old")
        os.chmod(out, 0o640)
        self.make(source, out)
        self.assertEqual(os.stat(out).st_mode & 0o777, 0o640)
        self.assertEqual(pixel_words(out, self.dir), [word(1, 1, 1)])


if __name__ == "__main__":
    unittest.main(verbosity=2)
