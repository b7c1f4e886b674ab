"""kvzgallery end to end: its arguments, the walk with kvzbatch's messages and exit codes,
what it does with OUTDIR (created, an earlier gallery replaced whole, anything else refused),
a run ended by a signal or by the file-size limit leaving no half gallery, the bounded files of
a large tree, and the same bytes on one processor as on all of them. What the page shows is
tested in a browser (tests/browser)."""

import json
import os
import random
import re
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kvzfiles import kvz_content, lz77_literals_cut, stored  # noqa: E402
from pngfiles import read_png  # noqa: E402
from test_kvzbatch import BROKEN, VALID, write  # noqa: E402

KVZGALLERY = os.environ.get("KVZGALLERY", "kvzgallery")
KVZBATCH = os.environ.get("KVZBATCH", "kvzbatch")
KVZINFO = os.environ.get("KVZINFO", "kvzinfo")
USAGE = b"usage: kvzgallery DIR OUTDIR\n"
SHARD_LIMIT = 4 << 20
# A sheet is a cell (64 pixels) wide and at most a cell high per file of
# its 256; no other PNG is larger.
MOST_PNG_SIDE = 256 * 64
NOBODY = 65534


def run(args, cwd, **kwargs):
    return subprocess.run([KVZGALLERY, *args], cwd=cwd, capture_output=True,
                          stdin=subprocess.DEVNULL, **kwargs)


def staging_dirs(parent):
    return [name for name in os.listdir(parent) if name.startswith(".kvzgallery-")]


def tree_files(root):
    """Every file below root, by relative path, with its bytes."""
    found = {}
    for top, _, names in os.walk(root):
        for name in names:
            full = os.path.join(top, name)
            with open(full, "rb") as f:
                found[os.path.relpath(full, root)] = f.read()
    return found


def png_size(data):
    return struct.unpack(">II", data[16:24])


def shard_entries(text):
    """The entries of one shard, as the page's script takes them."""
    match = re.fullmatch(r"kvzGallery\.add\((.*)\);\n", text, re.S)
    return json.loads(match.group(1))


def one_processor():
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})


class GalleryTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kvzgallery-e2e-")
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def small_tree(self):
        write(self.path("img", "a.kvz"))
        write(self.path("img", "sub", "b.kvz"), BROKEN)
        return "img"


class Arguments(GalleryTest):
    def test_usage_errors(self):
        for args in ([], ["img"], ["img", "out", "more"], ["--bogus", "img", "out"]):
            with self.subTest(args=args):
                result = run(args, self.dir)
                self.assertEqual(result.returncode, 2)
                self.assertTrue(result.stderr.endswith(USAGE))
                self.assertEqual(result.stdout, b"")
        self.assertEqual(os.listdir(self.dir), [])


class Walk(GalleryTest):
    def compare_with_kvzbatch(self, directory):
        batch = subprocess.run([KVZBATCH, directory], cwd=self.dir, capture_output=True,
                               stdin=subprocess.DEVNULL)
        gallery = run([directory, "out"], self.dir)
        self.assertEqual(gallery.stderr, batch.stderr)
        self.assertEqual(gallery.returncode, batch.returncode)
        return gallery

    def test_walk_problems_are_told_and_ended_as_kvzbatch_does(self):
        write(self.path("plain.kvz"))
        os.makedirs(self.path("empty", "sub"))
        write(self.path("empty", "sub", "a.KVZ"))
        for directory in ("missing", "plain.kvz", "empty", ""):
            with self.subTest(directory=directory):
                result = self.compare_with_kvzbatch(directory)
                self.assertEqual(result.returncode, 1)
                self.assertFalse(os.path.exists(self.path("out")))

    def test_a_link_back_up_is_told_and_the_gallery_still_written(self):
        self.small_tree()
        os.symlink("..", self.path("img", "sub", "up"))
        result = self.compare_with_kvzbatch("img")
        self.assertEqual(result.stderr, b"not entering img/sub/up: it leads back to img\n")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, b"2 KVZ files shown in out/index.html\n")
        self.assertTrue(os.path.exists(self.path("out", "index.html")))


class Pictures(GalleryTest):
    def test_a_damaged_tall_pictures_thumbnail_picks_every_third_pixel_recovered(self):
        # 10 x 130 fits in steps of 3: 4 x 44. The stream stops in row 51,
        # a row the thumbnail picks, after 5 of its pixels: its columns 0
        # and 3 came back, 6 and 9 did not, nor any row below.
        width, height, recovered = 10, 130, 51 * 10 + 5
        words = [(x * 3 + y) % 32 | (y % 32) << 5 | 9 << 10 for y in range(height)
                 for x in range(width)]
        content = kvz_content(width=width, height=height, transparent=0x7FFF,
                              pixels=struct.pack(f"<{len(words)}H", *words))
        write(self.path("img", "tall.kvz"), lz77_literals_cut(content, 28 + 2 * recovered))
        self.assertEqual(run(["img", "out"], self.dir).returncode, 0)
        with open(self.path("out", "data", "shard-0001.js")) as f:
            (entry,) = shard_entries(f.read())
        sheet, left, top, w, h, scale = entry[7]
        self.assertEqual((w, h, scale), (4, 44, -3))
        self.assertEqual(entry[9], [recovered, width * height])
        png = read_png(self.path("out", "sheets", f"sheet-{sheet + 1:04}.png"))
        self.assertIsNone(png["problems"])
        widen = lambda v: v << 3 | v >> 2  # noqa: E731
        for ty in range(h):
            for tx in range(w):
                index = ty * 3 * width + tx * 3
                word = words[index]
                expected = ((1, 1, 1) if index >= recovered else
                            (widen(word & 31), widen(word >> 5 & 31), widen(word >> 10 & 31)))
                pixel = png["pixels"][(top + ty) * png["width"] + left + tx][:3]
                self.assertEqual(pixel, expected, (tx, ty))


class OutputDirectory(GalleryTest):
    def test_a_new_directory_holds_the_page_the_marker_and_no_staging_is_left(self):
        self.small_tree()
        result = run(["img", "out/"], self.dir)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        files = tree_files(self.path("out"))
        for name in ("index.html", "gallery.js", "gallery.css", ".kvzgallery", "data/manifest.js",
                     "data/shard-0001.js", "sheets/sheet-0001.png"):
            self.assertIn(name, files)
        self.assertEqual(staging_dirs(self.dir), [])
        umask = os.umask(0)
        os.umask(umask)
        self.assertEqual(os.stat(self.path("out")).st_mode & 0o777, 0o777 & ~umask)

    def test_an_earlier_gallery_or_an_empty_directory_is_replaced_whole(self):
        self.small_tree()
        os.makedirs(self.path("empty-out"))
        for out in ("out", "empty-out"):
            with self.subTest(out=out):
                self.assertEqual(run(["img", out], self.dir).returncode, 0)
        with open(self.path("out", "stray.txt"), "w") as f:
            f.write("left by hand")
        os.remove(self.path("img", "sub", "b.kvz"))
        self.assertEqual(run(["img", "out"], self.dir).returncode, 0)
        files = tree_files(self.path("out"))
        self.assertNotIn("stray.txt", files)
        (entries,) = [shard_entries(files["data/shard-0001.js"].decode())]
        self.assertEqual([entry[0] for entry in entries], ["img/a.kvz"])
        self.assertEqual(staging_dirs(self.dir), [])

    def test_anything_else_is_refused_and_left_as_it_was(self):
        self.small_tree()
        os.makedirs(self.path("mine"))
        with open(self.path("mine", "keep.txt"), "w") as f:
            f.write("mine")
        with open(self.path("a-file"), "w") as f:
            f.write("a file")
        self.assertEqual(run(["img", "gallery"], self.dir).returncode, 0)
        os.symlink("gallery", self.path("link"))
        for out, reason in (("mine", b"it is a directory with content but no gallery"),
                            ("a-file", b"it exists and is no directory"),
                            ("link", b"it exists and is no directory")):
            with self.subTest(out=out):
                before = tree_files(self.dir)
                result = run(["img", out], self.dir)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr,
                                 b"kvzgallery: " + out.encode() + b": " + reason +
                                 b"; not replacing it\n")
                self.assertEqual(tree_files(self.dir), before)


    @unittest.skipUnless(os.geteuid() == 0, "needs root to plant another user's link")
    def test_a_directory_link_planted_by_another_user_on_the_way_is_not_followed(self):
        """In a sticky, world-writable directory (a shared /tmp) a link owned by neither the
        user nor the directory's owner may have been planted to have root write into a
        directory of root's; every other link on the way is followed."""
        self.small_tree()
        os.chmod(self.dir, 0o755)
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
                roots = tempfile.mkdtemp(dir=self.dir)
                os.symlink(roots, os.path.join(shared, "dir"))
                os.lchown(os.path.join(shared, "dir"), link_owner, link_owner)
                # A link of the user's own, outside the shared directory, that leads
                # through the other one.
                mine = shared + "-mine"
                os.symlink(os.path.join(shared, "dir"), mine)
                for out in (os.path.join(shared, "dir", "gallery"),
                            os.path.join(shared, "dir", "deeper", "..", "gallery"),
                            os.path.join(mine, "gallery")):
                    os.makedirs(os.path.join(roots, "deeper"), exist_ok=True)
                    shutil.rmtree(os.path.join(roots, "gallery"), ignore_errors=True)
                    result = run(["img", out], self.dir)
                    if followed:
                        self.assertEqual((result.returncode, result.stderr), (0, b""))
                        self.assertIn("index.html", os.listdir(os.path.join(roots, "gallery")))
                    else:
                        self.assertEqual(result.returncode, 1)
                        self.assertEqual(result.stderr,
                                         b"kvzgallery: " + out.encode() + b": is a symbolic "
                                         b"link planted by another user (or leads through "
                                         b"one); not followed\n")
                        self.assertEqual(sorted(os.listdir(roots)), ["deeper"])


class Interrupted(GalleryTest):
    def test_a_signal_removes_the_gallery_in_the_making_and_ends_the_run_by_it(self):
        # On one processor, so the run lasts long after the walk.
        for i in range(4000):
            write(self.path("img", f"d{i % 8}", f"{i:05}.kvz"),
                  stored(kvz_content(width=64, height=64, pixels=bytes(range(256)) * 32)))
        self.assertEqual(run(["img", "out"], self.dir).returncode, 0)
        before = tree_files(self.path("out"))
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig):
                process = subprocess.Popen([KVZGALLERY, "img", "out"], cwd=self.dir,
                                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE, preexec_fn=one_processor)
                deadline = time.monotonic() + 60
                while not staging_dirs(self.dir) and process.poll() is None:
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.001)
                process.send_signal(sig)
                out, err = process.communicate(timeout=60)
                self.assertEqual(process.returncode, -sig, err)
                self.assertEqual((out, err), (b"", b""))
                self.assertEqual(staging_dirs(self.dir), [])
                self.assertEqual(tree_files(self.path("out")), before)

    def test_the_file_size_limit_is_a_failed_write_and_leaves_nothing(self):
        # The page's script, written first; then a plate or a sheet of noise,
        # written by whichever thread made it.
        self.small_tree()
        noise = random.Random(7)
        for i in range(64):
            pixels = bytes(noise.getrandbits(8) for _ in range(64 * 64 * 2))
            write(self.path("noise", f"{i:02}.kvz"), stored(kvz_content(64, 64, pixels)))
        for directory, limit, failed in (("img", 4096, rb"gallery\.js"),
                                         ("noise", 65536, rb"(plates|sheets)/[0-9a-z./-]+")):
            with self.subTest(directory=directory):
                def limited():
                    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

                result = run([directory, "out"], self.dir, preexec_fn=limited)
                self.assertEqual(result.returncode, 1)
                self.assertRegex(result.stderr,
                                 rb"^kvzgallery: cannot write " + failed +
                                 rb" in out: File too large\n$")
                self.assertFalse(os.path.exists(self.path("out")))
                self.assertEqual(staging_dirs(self.dir), [])


class LargeTree(GalleryTest):
    def test_no_file_grows_with_the_tree_and_one_processor_writes_the_same_bytes(self):
        # Long names, so the data needs more than one shard.
        name = "n" * 200
        for i in range(14000):
            content = kvz_content(width=3, height=1, pixels=struct.pack("<3H", i, i >> 3, 7))
            write(self.path("img", f"d{i % 7}", f"{name}{i:05}.kvz"),
                  stored(content) if i % 50 else BROKEN)
        self.assertEqual(run(["img", "all"], self.dir).returncode, 0)
        self.assertEqual(run(["img", "one"], self.dir, preexec_fn=one_processor).returncode, 0)
        files = tree_files(self.path("all"))
        self.assertEqual(tree_files(self.path("one")), files)

        manifest = files["data/manifest.js"].decode()
        manifest = json.loads(re.fullmatch(r"kvzGallery\.manifest\((.*)\);\n", manifest).group(1))
        self.assertGreater(len(manifest["shards"]), 1)
        entries = []
        for shard in manifest["shards"]:
            self.assertLessEqual(len(files[shard]), SHARD_LIMIT)
            entries += shard_entries(files[shard].decode())
        info = subprocess.run([KVZINFO, "--json", "img"], cwd=self.dir, capture_output=True)
        lines = [json.loads(line) for line in info.stdout.splitlines()]
        self.assertEqual([entry[0] for entry in entries], [line["path"] for line in lines])
        self.assertEqual([entry[1] for entry in entries],
                         [line["reason"] or "ok" for line in lines])
        for name, data in files.items():
            if name.endswith(".png"):
                self.assertLessEqual(max(png_size(data)), MOST_PNG_SIDE, name)
                if name.startswith("sheets/"):
                    self.assertEqual(png_size(data)[0], 64, name)
        sheets = [sheet for sheet in manifest["sheets"] if sheet]
        self.assertEqual(len(sheets), (14000 + 255) // 256)


if __name__ == "__main__":
    unittest.main()
