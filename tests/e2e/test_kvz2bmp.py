"""kvz2bmp end to end: BMPs and PNGs that a real image reader reads back, what a damaged
file still holds, and the failures."""

import ctypes
import glob
import os
import re
import resource
import select
import shutil
import signal
import socket
import stat
import struct
import subprocess
import tempfile
import threading
import unittest

import kvzfiles
import pngfiles

KVZ2BMP = os.path.abspath(os.environ["KVZ2BMP"]) if os.environ.get("KVZ2BMP") else ""
KVZBATCH = os.path.abspath(os.environ["KVZBATCH"]) if os.environ.get("KVZBATCH") else ""
SAMPLES = os.environ.get("KVZ_SAMPLES", "")
# By full path: another program called convert may come first on PATH.
IDENTIFY = "/usr/bin/identify"
CONVERT = "/usr/bin/convert"
HAVE_IMAGEMAGICK = os.access(IDENTIFY, os.X_OK) and os.access(CONVERT, os.X_OK)
NO_IMAGEMAGICK = "ImageMagick's /usr/bin/identify and /usr/bin/convert are not installed"

USAGE = "usage: kvz2bmp [--partial] IN.kvz OUT.bmp|OUT.png\n"
# The colour of pixels not decoded in a BMP: magenta.
UNDECODED_BMP = 0x7C1F
NOBODY = 65534
# The most a stored stream holds: its length field has 24 bits.
MAX_STORED = (1 << 24) - 1


class CreationWatch:
    """Tells when a file is created in one directory (inotify), so a test waits for the
    event rather than looking again and again."""
    IN_CREATE, IN_CLOEXEC = 0x100, 0o2000000
    EVENT = struct.Struct("iIII")  # inotify_event without its name

    def __init__(self, directory):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(self.IN_CLOEXEC)
        if self.fd < 0 or libc.inotify_add_watch(self.fd, os.fsencode(directory),
                                                 self.IN_CREATE) < 0:
            error = os.strerror(ctypes.get_errno())
            if self.fd >= 0:
                os.close(self.fd)
            raise unittest.SkipTest(f"no inotify: {error}")

    def __enter__(self):
        return self

    def __exit__(self, *_):
        os.close(self.fd)

    def wait(self, prefix, ended):
        """Returns once a name beginning with `prefix` is created or `ended` (a pipe) is
        readable; fails after two minutes."""
        while True:
            ready, _, _ = select.select([self.fd, ended], [], [], 120)
            if not ready:
                raise AssertionError(f"no {prefix}* was created in two minutes")
            if ended in ready:
                return
            events = os.read(self.fd, 4096)
            while events:
                _, _, _, length = self.EVENT.unpack_from(events)
                name = events[self.EVENT.size:self.EVENT.size + length].rstrip(b"\0")
                if name.startswith(os.fsencode(prefix)):
                    return
                events = events[self.EVENT.size + length:]


def kvz_content(width, pixels, key=0, palette=b"", height=0, magic=kvzfiles.MAGIC):
    """Decoded KVZ bytes of pixel words; a palette is present when one is given."""
    return kvzfiles.kvz_content(width=width, height=height, pixels=words_bytes(pixels),
                                no_palette=0 if palette else 1, palette_size=len(palette),
                                palette=palette, transparent=key, magic=magic)


def words_bytes(words):
    return b"".join(struct.pack("<H", w) for w in words)


stored_stream = kvzfiles.stored


def dib_word(pixel, key):
    """The 5-5-5 BMP word: red and blue swap; a key-coloured pixel loses bit 15."""
    word = (pixel & 0x1F) << 10 | pixel & 0x3E0 | (pixel >> 10) & 0x1F
    if pixel & 0x7FFF != key & 0x7FFF:
        word |= pixel & 0x8000
    return word


def rgb8(word):
    """A 5-5-5 BMP word as 8-bit red, green, blue, each 5-bit value scaled by bit replication."""
    scale = lambda v: v << 3 | v >> 2
    return (scale(word >> 10 & 0x1F), scale(word >> 5 & 0x1F), scale(word & 0x1F))


def png_pixel(pixel, key):
    """What the PNG holds for a pixel word: the BMP's colour, transparent for the key colour."""
    return rgb8(dib_word(pixel, key)) + (0 if pixel & 0x7FFF == key & 0x7FFF else 255,)


def lz77_literals(data):
    """LZ77 codec data of literals only: a flag byte of 0 before every eight."""
    out = bytearray()
    for at in range(0, len(data), 8):
        out += b"\0" + data[at:at + 8]
    return bytes(out)


def lz77_stream(data, cut=None, then=b""):
    """An LZ77 stream of `data` as literals that declares len(data) bytes; `cut` keeps only
    the codec bytes that carry the first `cut` bytes of the data, and `then` follows them."""
    body = lz77_literals(data if cut is None else data[:cut])
    return kvzfiles.stream_header(0x10, len(data)) + body + then


def run_length_literals(data, blocks):
    """A run-length stream of `data` in 128-byte literal blocks, cut after `blocks` of them."""
    body = b"".join(bytes([0x7F]) + data[at:at + 128] for at in range(0, 128 * blocks, 128))
    return kvzfiles.stream_header(0x30, len(data)) + body + b"\x7f" + data[128 * blocks:][:5]


def grouped(n):
    return "{:,}".format(n)


def recovered_line(path, recovered, total):
    tenths = recovered * 1000 // total
    return "kvz2bmp: %s: recovered %s of %s pixels (%d.%d %%); " % (
        path, grouped(recovered), grouped(total), tenths // 10, tenths % 10)


def read_bmp(path):
    """The header fields and the pixel rows, checked for the layout kvz2bmp promises."""
    with open(path, "rb") as f:
        data = f.read()
    (signature, file_size, reserved, offset, info_size, width, height, planes, bits,
     compression, image_size) = struct.unpack_from("<2sIIIIiiHHII", data)
    return {
        "signature": signature, "file_size": file_size, "length": len(data),
        "reserved": reserved, "offset": offset, "info_size": info_size, "width": width,
        "height": height, "planes": planes, "bits": bits, "compression": compression,
        "image_size": image_size, "pixels": data[offset:],
    }


def bmp_words(bmp):
    """The pixel words of a top-down BMP, row by row, without the filler."""
    stride = (bmp["width"] * 2 + 3) // 4 * 4
    rows = []
    for r in range(-bmp["height"]):
        row = bmp["pixels"][r * stride:r * stride + bmp["width"] * 2]
        rows.append(list(struct.unpack("<%dH" % bmp["width"], row)))
    return rows


def im_size(path):
    out = subprocess.run([IDENTIFY, "-format", "%w %h", path], capture_output=True, check=True)
    return tuple(int(v) for v in out.stdout.split())


def im_rgb(path):
    """Every pixel as ImageMagick reads it, 8 bits a channel, row by row."""
    out = subprocess.run([CONVERT, path, "-depth", "8", "rgb:-"], capture_output=True, check=True)
    data = out.stdout
    return [tuple(data[i:i + 3]) for i in range(0, len(data), 3)]


def run(*args, **kwargs):
    return subprocess.run([KVZ2BMP, *args], capture_output=True, text=True, timeout=120, **kwargs)


class Kvz2BmpTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(KVZ2BMP and os.access(KVZ2BMP, os.X_OK), "KVZ2BMP must name the built program")
        self.dir = tempfile.mkdtemp(prefix="kvz2bmp-e2e-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def leftovers(self, directory=None):
        return sorted(n for n in os.listdir(directory or self.dir) if n.startswith(".kvz2bmp-"))

    def assert_bmp_layout(self, bmp, width, rows):
        stride = (width * 2 + 3) // 4 * 4
        self.assertEqual(bmp["signature"], b"BM")
        self.assertEqual(bmp["file_size"], bmp["length"])
        self.assertEqual(bmp["reserved"], 0)
        self.assertEqual((bmp["offset"], bmp["info_size"]), (54, 40))
        self.assertEqual((bmp["width"], bmp["height"]), (width, -rows))  # top-down
        self.assertEqual((bmp["planes"], bmp["bits"], bmp["compression"]), (1, 16, 0))
        self.assertEqual(bmp["image_size"], rows * stride)
        self.assertEqual(len(bmp["pixels"]), rows * stride)
        if width % 2:
            for r in range(rows):
                self.assertEqual(bmp["pixels"][r * stride + width * 2:(r + 1) * stride], b"\0\0")

    def assert_reader_sees(self, path, width, words):
        """ImageMagick reports the size and, at every point, the colour of the words."""
        rows = len(words)
        self.assertEqual(im_size(path), (width, rows))
        seen = im_rgb(path)
        self.assertEqual(len(seen), width * rows)
        for r in range(rows):
            for c in range(width):
                want, got = rgb8(words[r][c]), seen[r * width + c]
                # Readers differ in how they widen 5 bits to 8; 1 covers rounding.
                self.assertTrue(all(abs(a - b) <= 1 for a, b in zip(want, got)),
                                "pixel (%d, %d): want %s, got %s" % (c, r, want, got))

    def assert_png(self, path, width, rows, expected):
        """Our own reader and pngcheck: the layout kvz2bmp promises and every pixel."""
        png = pngfiles.read_png(path)
        self.assertIsNone(png["problems"])
        alpha = any(p[3] != 255 for p in expected)
        chunks = png["chunks"]
        self.assertEqual((chunks[:2], set(chunks[2:-1]), chunks[-1]),
                         (["IHDR", "sBIT"], {"IDAT"}, "IEND"))
        self.assertEqual((png["width"], png["height"]), (width, rows))
        self.assertEqual(png["color_type"], 6 if alpha else 2)
        self.assertEqual(png["sbit"], (5, 5, 5, 1) if alpha else (5, 5, 5))
        self.assertEqual(png["pixels"], expected)

    @unittest.skipUnless(HAVE_IMAGEMAGICK, NO_IMAGEMAGICK)
    def test_writes_bmp_and_png_that_image_reader_reads(self):
        pattern = [(i * 37 + (i // 64) * 1021) & 0xFFFF for i in range(64 * 33 + 5)]
        cases = [
            # name, width, pixels, key, palette, height field, PNG name
            ("odd width", 3, [0x001F, 0x03E0, 0x7C00, 0x8421, 0x1234, 0x7FFF], 0, b"", 2, "out.png"),
            ("incomplete last row", 4, [0x0400 * (i % 32) | i for i in range(10)], 0, b"", 9,
             "out.PNG"),
            ("odd palette, key pixels", 2, [0x8005, 0x0005, 0x8006, 0x7C1F], 0x8005, b"\1\2\3", 0,
             "out.Png"),
            ("larger image", 64, pattern, 0x0025, b"", 1, "out.png"),
        ]
        for name, width, pixels, key, palette, height, png_name in cases:
            with self.subTest(name):
                src = self.write("in.kvz", stored_stream(kvz_content(width, pixels, key, palette, height)))
                rows = len(pixels) // width
                expected = [[dib_word(pixels[r * width + c], key) for c in range(width)]
                            for r in range(rows)]
                out = self.path("out.bmp")
                result = run(src, out)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))
                bmp = read_bmp(out)
                self.assert_bmp_layout(bmp, width, rows)
                self.assertEqual(bmp_words(bmp), expected)
                self.assert_reader_sees(out, width, expected)
                # The PNG, for a name that ends in .png in any letter case.
                png = self.path(png_name)
                result = run(src, png)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))
                self.assert_png(png, width, rows,
                                [png_pixel(p, key) for p in pixels[:rows * width]])
                self.assert_reader_sees(png, width, expected)
                self.assertEqual(self.leftovers(), [])
                os.remove(png)

    def test_partial_writes_what_a_damaged_file_holds(self):
        big = [(i * 73 + (i // 64) * 5) & 0x7FFF for i in range(64 * 64)]
        big_content = kvz_content(64, big, height=64)
        small = [(i * 9) & 0x7FFF for i in range(16 * 8)]
        small_content = kvz_content(16, small, height=8)
        keyed = [0x0011 if i % 7 == 0 else 0x8000 | i for i in range(20 * 20)]
        keyed_content = kvz_content(20, keyed, key=0x8011, palette=b"\5\6\7", height=20)
        cases = [
            # name, stream, picture pixels, width, rows, key, recovered, reason code
            ("truncated lz77", lz77_stream(big_content, cut=28 + 2 * 1184), big, 64, 64, 0, 1184,
             "truncated"),
            ("reference before the start",
             lz77_stream(small_content, cut=96, then=b"\x80\x0f\xff"), small, 16, 8, 0, 34,
             "bad-reference"),
            ("truncated run-length, palette and key pixels", run_length_literals(keyed_content, 4),
             keyed, 20, 20, 0x8011, (512 - 31) // 2, "truncated"),
            ("the header's height past the declared length",
             lz77_stream(kvz_content(16, small[:16 * 5], height=900), cut=28 + 2 * 40),
             small, 16, 5, 0, 40, "truncated"),
        ]
        for name, stream, pixels, width, rows, key, recovered, code in cases:
            src = self.write("in.kvz", stream)
            line = recovered_line(src, recovered, width * rows)
            for out_name in ["out.bmp", "out.png"]:
                with self.subTest(name, output=out_name):
                    out = self.path(out_name)
                    result = run("--partial", src, out)
                    self.assertEqual((result.returncode, result.stdout), (0, ""), result.stderr)
                    self.assertTrue(result.stderr.startswith(line + code + ": "), result.stderr)
                    self.assertEqual(result.stderr.count("\n"), 1)
                    if out_name.endswith(".bmp"):
                        bmp = read_bmp(out)
                        self.assert_bmp_layout(bmp, width, rows)
                        words = [dib_word(p, key) if i < recovered else UNDECODED_BMP
                                 for i, p in enumerate(pixels[:width * rows])]
                        self.assertEqual(bmp_words(bmp), [words[r * width:(r + 1) * width]
                                                          for r in range(rows)])
                    else:
                        self.assert_png(out, width, rows,
                                        [png_pixel(p, key) if i < recovered else (0, 0, 0, 0)
                                         for i, p in enumerate(pixels[:width * rows])])
                    self.assertEqual(self.leftovers(), [])
                    os.remove(out)
                    # Without --partial, the damaged file is refused as ever.
                    result = run(src, out)
                    self.assertEqual(result.returncode, 1)
                    self.assertTrue(result.stderr.startswith("kvz2bmp: %s: %s: " % (src, code)))
                    self.assertNotIn("recovered", result.stderr)
                    self.assertFalse(os.path.exists(out))

    def test_partial_where_nothing_was_decoded_or_nothing_is_damaged(self):
        content = kvz_content(16, [(i * 9) & 0x7FFF for i in range(128)], height=8)
        cases = [
            # name, stream, exit code, the message's end (None: no message)
            ("truncated in the header", lz77_stream(content, cut=20), 1,
             "; nothing of the picture was recovered\n"),
            ("truncated before the first pixel", lz77_stream(content, cut=29), 1,
             "; nothing of the picture was recovered\n"),
            ("stored data cut short, which nothing decodes", stored_stream(content)[:-1], 1,
             "; nothing of the picture was recovered\n"),
            ("truncated, bad magic", lz77_stream(kvz_content(16, [1] * 128, magic=b"KVZ\1"),
                                                 cut=100), 1,
             "; nothing of the picture was recovered\n"),
            ("decodes, bad magic", stored_stream(kvz_content(2, [1, 2], magic=b"KVZ\1")), 1,
             'bad-magic: the stored stream decodes to 32 bytes, which do not begin with "KVZ" '
             'and a zero byte\n'),
            ("valid", stored_stream(content), 0, None),
        ]
        for name, stream, code, end in cases:
            with self.subTest(name):
                src = self.write("in.kvz", stream)
                for out_name in ["out.bmp", "out.png"]:
                    out = self.path(out_name)
                    result = run("--partial", src, out)
                    self.assertEqual((result.returncode, result.stdout), (code, ""))
                    if end is None:
                        self.assertEqual(result.stderr, "")
                        with open(out, "rb") as f:
                            written = f.read()
                        os.remove(out)
                        self.assertEqual(run(src, out).returncode, 0)
                        with open(out, "rb") as f:
                            self.assertEqual(written, f.read())  # as without --partial
                        os.remove(out)
                    else:
                        self.assertTrue(result.stderr.startswith("kvz2bmp: %s: " % src))
                        self.assertTrue(result.stderr.endswith(end), result.stderr)
                        self.assertEqual(result.stderr.count("\n"), 1)
                        self.assertFalse(os.path.exists(out))
                    self.assertEqual(self.leftovers(), [])

    def test_a_file_size_limit_gives_a_message_and_leaves_no_temporary_file(self):
        """Past the limit a write fails with EFBIG rather than the process ending by SIGXFSZ."""
        src = self.write("bomb.kvz", kvzfiles.run_length_of_runs(
            kvzfiles.kvz_content(width=1024, height=2048, pixels=b""), 20000))
        limit = 1000 * 1024  # ulimit -f 1000
        out = self.path("out.bmp")
        result = run(src, out,
                     preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)))
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (1, "", f"kvz2bmp: {out}: cannot write: File too large\n"))
        self.assertFalse(os.path.exists(out))
        self.assertEqual(self.leftovers(), [])

    def test_replaces_output_with_ordinary_permissions(self):
        src = self.write("in.kvz", stored_stream(kvz_content(2, [0x001F, 0x03E0])))
        out = self.write("out.bmp", b"old contents")
        result = run(src, out, umask=0o022)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(os.stat(out).st_mode & 0o777, 0o644)
        self.assertEqual(read_bmp(out)["width"], 2)
        # A failed run leaves an existing output as it was.
        bad = self.write("bad.kvz", stored_stream(kvz_content(0, [0x0001])))
        self.assertEqual(run(bad, out).returncode, 1)
        self.assertEqual(read_bmp(out)["width"], 2)

    def test_failures_name_the_file_and_leave_nothing(self):
        valid = stored_stream(kvz_content(2, [0x0001, 0x0002]))
        cases = [
            # name, input bytes (None: no file), output relative to the dir, path in message, reason
            ("missing input", None, "out.bmp", "in.kvz",
             "unreadable: cannot open the file: No such file or directory"),
            ("invalid input", stored_stream(kvz_content(2, [1, 2], magic=b"KVZ\1")), "out.bmp", "in.kvz",
             "bad-magic: the stored stream decodes to 32 bytes"),
            ("not a stream", b"\0\0", "out.bmp", "in.kvz",
             "truncated: the file has 2 bytes, fewer than the 4 of a stream header word"),
            ("width 0", stored_stream(kvz_content(0, [1, 2])), "out.bmp", "in.kvz", "width is 0"),
            ("less than a row", stored_stream(kvz_content(3, [1, 2])), "out.bmp", "in.kvz",
             "no complete row"),
            ("output dir missing", valid, "nowhere/out.bmp", "nowhere/out.bmp",
             ": cannot create it: its directory does not exist\n"),
            ("output parent is a file", valid, "in.kvz/out.bmp", "in.kvz/out.bmp",
             ": cannot create it: a part of its directory is no directory\n"),
            ("output is a directory", valid, "taken", "taken", ": is a directory, not a file\n"),
        ]
        for name, data, out_name, named, reason in cases:
            with self.subTest(name):
                case = tempfile.mkdtemp(dir=self.dir)
                os.mkdir(os.path.join(case, "taken"))
                src = os.path.join(case, "in.kvz")
                if data is not None:
                    with open(src, "wb") as f:
                        f.write(data)
                out = os.path.join(case, out_name)
                result = run(src, out)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, "")
                self.assertIn(os.path.join(case, named), result.stderr)
                self.assertIn(reason, result.stderr)
                self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                self.assertFalse(os.path.isfile(out))
                self.assertEqual(self.leftovers(case), [])
                self.assertEqual(os.listdir(os.path.join(case, "taken")), [])

    def converted(self, pixels=(0x001F, 0x03E0)):
        """An input and the BMP bytes that kvz2bmp writes for it to a new file."""
        src = self.write("in.kvz", stored_stream(kvz_content(2, list(pixels))))
        reference = self.path("reference.bmp")
        self.assertEqual(run(src, reference).returncode, 0)
        with open(reference, "rb") as f:
            data = f.read()
        os.remove(reference)
        return src, data

    def test_outputs_that_are_no_regular_file_are_written_through(self):
        src, expected = self.converted()
        # A FIFO: a reader gets the BMP, and the FIFO stays.
        fifo = self.path("fifo.bmp")
        os.mkfifo(fifo)
        received = []

        def read_fifo():
            with open(fifo, "rb") as f:
                received.append(f.read())
        reader = threading.Thread(target=read_fifo)
        reader.start()
        result = run(src, fifo)
        reader.join(timeout=60)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(received, [expected])
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))
        # Standard output, named as a path and as "-": the bytes of the file.
        for name in ["/dev/stdout", "-"]:
            piped = subprocess.run([KVZ2BMP, src, name], capture_output=True, timeout=120,
                                   cwd=self.dir)
            self.assertEqual((piped.returncode, piped.stdout, piped.stderr), (0, expected, b""))
        self.assertFalse(os.path.exists(self.path("-")))
        # A file of that name, named so that it is no "-".
        self.assertEqual(run(src, "./-", cwd=self.dir).returncode, 0)
        with open(self.path("-"), "rb") as f:
            self.assertEqual(f.read(), expected)
        # A device node of this test's own stays the device it was.
        if os.geteuid() == 0:
            null = self.path("null")
            os.mknod(null, stat.S_IFCHR | 0o666, os.makedev(1, 3))
            result = run(src, null)
            self.assertEqual((result.returncode, result.stderr), (0, ""))
            info = os.lstat(null)
            self.assertTrue(stat.S_ISCHR(info.st_mode))
            self.assertEqual(info.st_rdev, os.makedev(1, 3))
        self.assertEqual(self.leftovers(), [])

    def test_a_link_is_kept_and_its_target_replaced_with_its_mode(self):
        src, expected = self.converted()
        os.mkdir(self.path("real"))
        target = self.write(os.path.join("real", "target.bmp"), b"old")
        os.chmod(target, 0o600)
        os.symlink("real/target.bmp", self.path("link.bmp"))
        os.symlink("link.bmp", self.path("link-to-link.bmp"))
        os.symlink("real/new.bmp", self.path("dangling.bmp"))
        for name, written, mode in [("link-to-link.bmp", target, 0o600),
                                    ("dangling.bmp", self.path("real/new.bmp"), 0o644)]:
            with self.subTest(name):
                result = run(src, self.path(name), umask=0o022)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                self.assertTrue(os.path.islink(self.path(name)))
                with open(written, "rb") as f:
                    self.assertEqual(f.read(), expected)
                self.assertEqual(os.stat(written).st_mode & 0o777, mode)
                self.assertEqual(self.leftovers(self.path("real")), [])
        # A plain file keeps its mode too.
        plain = self.write("plain.bmp", b"old")
        os.chmod(plain, 0o640)
        self.assertEqual(run(src, plain, umask=0o022).returncode, 0)
        self.assertEqual(os.stat(plain).st_mode & 0o777, 0o640)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to plant another user's link")
    def test_a_link_planted_by_another_user_is_not_followed(self):
        """In a sticky, world-writable directory (a shared /tmp) a link owned by neither the
        user nor the directory's owner may have been planted to have root overwrite a file
        of root's; every other link is followed."""
        src, expected = self.converted()
        os.chmod(self.dir, 0o755)
        os.mkdir(self.path("roots"), 0o700)
        for sticky, directory_owner, link_owner, followed in [
                (True, 0, NOBODY, False),       # planted
                (True, 0, 0, True),             # the user's own link
                (True, NOBODY, NOBODY, True),   # the directory owner's link
                (False, 0, NOBODY, True),       # no sticky bit: others could replace anything
        ]:
            with self.subTest(sticky=sticky, directory_owner=directory_owner,
                              link_owner=link_owner):
                shared = tempfile.mkdtemp(dir=self.dir)
                os.chmod(shared, 0o1777 if sticky else 0o777)
                os.chown(shared, directory_owner, directory_owner)
                target = self.write(os.path.join("roots", os.path.basename(shared)), b"root's")
                # Straight to the target, through a link of root's to the planted one, and
                # into a directory of root's through a planted directory link.
                os.symlink(target, os.path.join(shared, "picture.bmp"))
                os.lchown(os.path.join(shared, "picture.bmp"), link_owner, link_owner)
                os.symlink("picture.bmp", os.path.join(shared, "via.bmp"))
                inside = target + "-dir"
                os.mkdir(inside, 0o700)
                os.symlink(inside, os.path.join(shared, "dir"))
                os.lchown(os.path.join(shared, "dir"), link_owner, link_owner)
                # And through a link of root's, outside the shared directory, that leads
                # through the planted directory link.
                mine = shared + "-mine"
                os.symlink(os.path.join(shared, "dir"), mine)
                for out, lands in [(os.path.join(shared, "picture.bmp"), target),
                                   (os.path.join(shared, "via.bmp"), target),
                                   (os.path.join(shared, "dir", "new.bmp"),
                                    os.path.join(inside, "new.bmp")),
                                   (os.path.join(mine, "new.bmp"),
                                    os.path.join(inside, "new.bmp"))]:
                    with open(target, "wb") as f:
                        f.write(b"root's")
                    if os.path.exists(lands) and lands != target:
                        os.unlink(lands)
                    result = run(src, out)
                    written = b"root's"
                    if os.path.exists(lands):
                        with open(lands, "rb") as f:
                            written = f.read()
                    if followed:
                        self.assertEqual((result.returncode, result.stderr, written),
                                         (0, "", expected))
                    else:
                        self.assertEqual((result.returncode, written), (1, b"root's"))
                        self.assertEqual(result.stderr,
                                         f"kvz2bmp: {out}: is a symbolic link planted by another "
                                         "user (or leads through one); not followed\n")
                    self.assertEqual(self.leftovers(shared) + self.leftovers(self.path("roots"))
                                     + self.leftovers(inside), [])

    @unittest.skipUnless(os.geteuid() == 0, "only root gives a file away")
    def test_a_file_replaced_by_root_keeps_its_owner_and_group(self):
        src, expected = self.converted()
        out = self.write("out.bmp", b"old")
        os.chown(out, NOBODY, NOBODY)
        os.chmod(out, 0o6750)  # set-ID bits, which a change of owner would clear
        result = run(src, out)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        with open(out, "rb") as f:
            self.assertEqual(f.read(), expected)
        info = os.stat(out)
        self.assertEqual((info.st_uid, info.st_gid, info.st_mode & 0o7777),
                         (NOBODY, NOBODY, 0o6750))

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run as another user")
    def test_a_directory_that_refuses_a_new_file_gets_it_written_in_place(self):
        """A read-only directory allows no temporary file, a sticky one of everyone's no
        rename over another's file: a file that the user may write is then written in
        place, as any program would write it, and one they may not stays as it was."""
        if shutil.which("setpriv") is None:
            self.skipTest("setpriv is needed to drop root")
        src, expected = self.converted()
        # Copies in a fresh directory that the user can enter.
        work = tempfile.mkdtemp(prefix="kvz2bmp-e2e-user-")
        self.addCleanup(shutil.rmtree, work, True)
        os.chmod(work, 0o755)
        binary = os.path.join(work, "kvz2bmp")
        shutil.copy(KVZ2BMP, binary)
        shutil.copy(src, os.path.join(work, "in.kvz"))
        cases = [
            # directory mode, output mode, exit code, reason
            (0o555, 0o666, 0, None),
            (0o1777, 0o666, 0, None),
            (0o555, 0o644, 1, "cannot create a file beside it: Permission denied"),
            (0o1777, 0o644, 1, "cannot replace: Operation not permitted"),
        ]
        for number, (directory_mode, mode, code, reason) in enumerate(cases):
            with self.subTest(directory=oct(directory_mode), output=oct(mode)):
                directory = os.path.join(work, str(number))
                os.mkdir(directory)
                out = os.path.join(directory, "out.bmp")
                with open(out, "wb") as f:
                    f.write(b"old")
                os.chmod(out, mode)
                os.chmod(directory, directory_mode)
                result = subprocess.run(
                    ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                     binary, os.path.join(work, "in.kvz"), out],
                    capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=120)
                self.assertEqual((result.returncode, result.stderr),
                                 (code, f"kvz2bmp: {out}: {reason}\n" if reason else ""))
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), expected if code == 0 else b"old")
                info = os.stat(out)
                self.assertEqual((info.st_uid, info.st_mode & 0o7777), (0, mode))
                self.assertEqual(os.listdir(directory), ["out.bmp"])

    def held_with_temporary_file(self, src, out, ignored):
        """Starts a conversion, with `ignored` set to be ignored, and stops it as soon as its
        temporary file is created; None when it finished before it could be stopped."""
        def ignore():
            if ignored is not None:
                signal.signal(ignored, signal.SIG_IGN)
        with CreationWatch(self.dir) as watch:
            process = subprocess.Popen([KVZ2BMP, src, out], stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                       preexec_fn=ignore)
            # Woken by the creation, or by the end of standard error when it exits first.
            watch.wait(".kvz2bmp-", process.stderr)
            # Not Popen.send_signal, which reaps a process that has ended.
            os.kill(process.pid, signal.SIGSTOP)
        # Waits until it has stopped or ended, and leaves it to be waited for.
        state = os.waitid(os.P_PID, process.pid, os.WSTOPPED | os.WEXITED | os.WNOWAIT)
        if state.si_code == os.CLD_STOPPED and self.leftovers():
            return process
        os.kill(process.pid, signal.SIGCONT)
        process.communicate(timeout=120)
        if os.path.exists(out):
            os.remove(out)
        return None

    def test_a_signal_while_the_bmp_is_written_leaves_no_temporary_file(self):
        """A 16 MiB picture takes a while to write; the run is held still while its
        temporary file exists, and then gets the signal."""
        width = 2048
        rows = (MAX_STORED - 28) // 2 // width
        src = self.write("big.kvz", stored_stream(kvzfiles.kvz_content(
            width=width, height=rows, pixels=bytes(range(256)) * (width * rows * 2 // 256))))
        out = self.path("out.bmp")
        for number, ignored in [(signal.SIGINT, None), (signal.SIGTERM, None),
                                (signal.SIGHUP, None), (signal.SIGHUP, signal.SIGHUP)]:
            with self.subTest(signal=number.name, ignored=ignored is not None):
                for _ in range(50):
                    process = self.held_with_temporary_file(src, out, ignored)
                    if process:
                        break
                self.assertTrue(process, "the temporary file was never seen")
                process.send_signal(number)
                process.send_signal(signal.SIGCONT)
                _, stderr = process.communicate(timeout=120)
                self.assertEqual(self.leftovers(), [])
                if ignored is None:
                    self.assertEqual((process.returncode, stderr), (-number, b""))
                    self.assertFalse(os.path.exists(out))
                else:  # it goes on as if nothing came
                    self.assertEqual((process.returncode, stderr), (0, b""))
                    self.assertEqual(read_bmp(out)["length"], 54 + rows * width * 2)

    def test_an_output_that_is_the_input_is_refused(self):
        src, _ = self.converted()
        with open(src, "rb") as f:
            original = f.read()
        os.symlink("in.kvz", self.path("link.kvz"))
        os.link(src, self.path("hard.kvz"))
        for out in [src, self.path("link.kvz"), self.path("hard.kvz"), self.dir + "/./in.kvz"]:
            with self.subTest(out):
                result = run(src, out)
                self.assertEqual((result.returncode, result.stdout), (1, ""))
                self.assertEqual(result.stderr, f"kvz2bmp: {out}: is the input file itself\n")
                with open(src, "rb") as f:
                    self.assertEqual(f.read(), original)

    def test_an_output_name_as_long_as_the_file_system_allows(self):
        src, expected = self.converted()
        out = self.path("o" * (os.pathconf(self.dir, "PC_NAME_MAX") - 4) + ".bmp")
        result = run(src, out)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        with open(out, "rb") as f:
            self.assertEqual(f.read(), expected)
        self.assertEqual(self.leftovers(), [])

    def test_an_input_that_is_no_regular_file_is_refused(self):
        def bind_socket(path):
            with socket.socket(socket.AF_UNIX) as listener:
                listener.bind(path)
        inputs = [("fifo.kvz", os.mkfifo, "a FIFO"), ("socket.kvz", bind_socket, "a socket"),
                  ("dir.kvz", os.mkdir, "a directory")]
        if os.geteuid() == 0:
            inputs.append(("zero.kvz", lambda p: os.mknod(p, stat.S_IFCHR | 0o666,
                                                          os.makedev(1, 5)),
                           "a character device"))
        for name, make, kind in inputs:
            with self.subTest(name):
                make(self.path(name))
                out = self.path("out.bmp")
                result = run(self.path(name), out)  # a FIFO without a writer: no wait
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (1, "", f"kvz2bmp: {self.path(name)}: not-regular: not a regular "
                                         f"file but {kind}; it was not read\n"))
                self.assertFalse(os.path.exists(out))

    def test_running_out_of_memory_is_told_as_every_program_tells_it(self):
        if os.environ.get("KVZ_SANITIZED") == "1":
            self.skipTest("the sanitizer runtime cannot start under an address-space limit")
        big = self.path("big.kvz")
        with open(big, "wb") as f:
            f.truncate(300 << 20)  # sparse; reading its 300 MB exceeds the limit
        completed = subprocess.run(
            ["sh", "-c", 'ulimit -v 200000; exec "$0" "$1" "$2"', KVZ2BMP, big, self.path("out.bmp")],
            capture_output=True, stdin=subprocess.DEVNULL, timeout=120)
        self.assertEqual((completed.returncode, completed.stdout, completed.stderr),
                         (1, b"", b"Error: Memory is not enough.\n"))
        self.assertEqual(os.listdir(self.dir), ["big.kvz"])

    @unittest.skipIf(os.geteuid() == 0, "root writes into read-only directories")
    def test_read_only_output_dir(self):
        src = self.write("in.kvz", stored_stream(kvz_content(1, [0x0001])))
        locked = self.path("locked")
        os.mkdir(locked, 0o555)
        self.addCleanup(os.chmod, locked, 0o755)
        result = run(src, os.path.join(locked, "out.bmp"))
        self.assertEqual(result.returncode, 1)
        self.assertIn(os.path.join(locked, "out.bmp"), result.stderr)
        self.assertEqual(os.listdir(locked), [])

    def test_usage_unless_exactly_two_arguments(self):
        for args in ([], ["a.kvz"], ["a.kvz", "b.bmp", "c"], ["--partial", "a.kvz"],
                     ["--partial", "a.kvz", "b.bmp", "c"], ["a.kvz", "--partial", "b.bmp"]):
            with self.subTest(args=args):
                result = run(*args, cwd=self.dir)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (1, "", USAGE))
                self.assertEqual(os.listdir(self.dir), [])


def sample_files():
    if not SAMPLES or not os.path.isdir(SAMPLES):
        return []
    return sorted(glob.glob(os.path.join(SAMPLES, "**", "*.kvz"), recursive=True))


def reported_pixel_bytes(directory, workdir):
    """Path -> pixel bytes as kvzbatch reports them (None for an invalid file)."""
    result = subprocess.run([KVZBATCH, directory], cwd=workdir, input=b"\n", capture_output=True,
                            timeout=600)
    if result.returncode != 0:
        return {}
    with open(os.path.join(workdir, "kvzbatchreport.txt"), "rb") as f:
        report = f.read().decode("utf-8", "surrogateescape")
    sizes = {}
    for line in report.splitlines():
        match = re.fullmatch(r"(.*): (\d+) bytes \[(OK|ERROR - INVALID)\]", line)
        if match:
            sizes[os.path.realpath(match[1])] = int(match[2]) if match[3] == "OK" else None
    return sizes


# Every sample that decodes holds this 16 x 8 picture (samples/README.md),
# with the key colour 0x001F: red doubles along a row, green grows by 4 a
# row, and rows 3 and 4 are full blue. It is written out here on its own, so
# a decoder that gets the pixels wrong cannot pass by agreeing with itself.
SAMPLE_WIDTH, SAMPLE_HEIGHT, SAMPLE_KEY = 16, 8, 0x001F


def sample_picture():
    return [(x * 2) | (y * 4) << 5 | (31 if y in (3, 4) else 0) << 10
            for y in range(SAMPLE_HEIGHT) for x in range(SAMPLE_WIDTH)]


class SamplesTest(unittest.TestCase):
    def check_partial(self, src, work, number, picture):
        """With --partial an invalid sample gives nothing, or the first pixels of the known
        picture in its full size with the rest marked. 1 when it gave a picture."""
        out = os.path.join(work, "%d-partial.png" % number)
        result = run("--partial", src, out)
        if result.returncode != 0:
            self.assertEqual(result.returncode, 1)
            self.assertFalse(os.path.exists(out))
            return 0
        match = re.match(r"kvz2bmp: .*: recovered (\d+) of (\d+) pixels \(", result.stderr)
        self.assertTrue(match, result.stderr)
        count, total = int(match[1]), int(match[2])
        self.assertEqual(total, SAMPLE_WIDTH * SAMPLE_HEIGHT)
        Kvz2BmpTest.assert_png(self, out, SAMPLE_WIDTH, SAMPLE_HEIGHT,
                               [png_pixel(p, SAMPLE_KEY) if i < count else (0, 0, 0, 0)
                                for i, p in enumerate(picture)])
        return 1

    def test_samples_convert_to_the_known_picture(self):
        files = sample_files()
        if not files:
            self.skipTest("no .kvz files under KVZ_SAMPLES (%s)" % (SAMPLES or "unset"))
        work = tempfile.mkdtemp(prefix="kvz2bmp-samples-")
        self.addCleanup(shutil.rmtree, work, True)
        sizes = reported_pixel_bytes(SAMPLES, work) if KVZBATCH else {}
        picture = sample_picture()
        converted = recovered = 0
        for number, src in enumerate(files):
            with self.subTest(os.path.relpath(src, SAMPLES)):
                out = os.path.join(work, "%d.bmp" % number)
                result = run(src, out)
                reported = sizes.get(os.path.realpath(src), -1)
                if result.returncode != 0:
                    self.assertEqual(result.returncode, 1)
                    self.assertIn(src, result.stderr)
                    self.assertFalse(os.path.exists(out))
                    invalid = re.search(r"\.kvz: [a-z-]+: ", result.stderr)
                    self.assertTrue(invalid or re.search("width is 0|no complete row", result.stderr))
                    if invalid and reported != -1:
                        self.assertIsNone(reported)  # kvzbatch rejects it too
                    recovered += self.check_partial(src, work, number, picture)
                    continue
                converted += 1
                self.assertEqual(result.stderr, "")
                bmp = read_bmp(out)
                width, rows = bmp["width"], -bmp["height"]
                Kvz2BmpTest.assert_bmp_layout(self, bmp, width, rows)
                if reported != -1:
                    self.assertIsNotNone(reported, "kvzbatch rejects a file that kvz2bmp converts")
                    self.assertEqual(reported // 2 // width, rows)
                # Whole rows of the picture: all 8, or 7 where the pixel data
                # lacks its last byte.
                self.assertEqual(width, SAMPLE_WIDTH)
                self.assertIn(rows, (SAMPLE_HEIGHT, SAMPLE_HEIGHT - 1))
                words = bmp_words(bmp)
                self.assertEqual(words, [[dib_word(picture[r * width + c], SAMPLE_KEY)
                                          for c in range(width)] for r in range(rows)])
                if HAVE_IMAGEMAGICK:
                    # An image reader agrees with the words at every point.
                    Kvz2BmpTest.assert_reader_sees(self, out, width, words)
                # The PNG holds the same picture, the key colour transparent.
                png = os.path.join(work, "%d.png" % number)
                self.assertEqual(run(src, png).returncode, 0)
                Kvz2BmpTest.assert_png(self, png, width, rows,
                                       [png_pixel(p, SAMPLE_KEY) for p in picture[:width * rows]])
        self.assertGreater(recovered, 0, "no damaged sample gave a part of its picture")
        self.assertGreater(converted, 0, "no sample converted")


if __name__ == "__main__":
    unittest.main()
