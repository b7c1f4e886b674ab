"""Large files under an address-space limit: each gets its verdict and the run goes on, on
every processor, since a check reads a file in bounded pieces and keeps no more of what it
decodes than the header, whatever the file's size."""

import os
import random
import resource
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kvzfiles import kvz_content, stream_header  # noqa: E402
from test_kvzbatch import (KVZBATCH, SANITIZED, CheckerTest, Run, error_line,  # noqa: E402
                           ok_line, summary, walk_order, write)
from test_parallel import processor_sets  # noqa: E402

KVZINFO = os.environ.get("KVZINFO", "kvzinfo")
LARGEST = 357913898  # the largest file a KVZ file may be
SMALL_LIMIT_KIB = 200000

LIMIT_KIB = 900000
SIZE = 120 << 20


def limit_address_space():
    resource.setrlimit(resource.RLIMIT_AS, (LIMIT_KIB << 10, LIMIT_KIB << 10))


class LargeFiles(CheckerTest):
    def test_each_gets_its_error_line_and_the_run_goes_on(self):
        if SANITIZED:
            self.skipTest("the sanitizer runtime cannot start under an address-space limit")
        write(self.path("img", "a.kvz"))
        write(self.path("img", "z.kvz"))
        # Text: its first bytes declare 2 MiB of stored data, which it holds, without the magic.
        line = b"not an image, just a line of text that repeats\n"
        with open(self.path("img", "text.kvz"), "wb") as f:
            f.write(line * (SIZE // len(line)))
        # The largest LZ77 stream a header word declares, all literal zero bytes: it decodes
        # to 16 MiB - 1 bytes without the magic.
        with open(self.path("img", "zeros.kvz"), "wb") as f:
            f.write(b"\x10\xff\xff\xff")
            f.truncate(SIZE)
        paths = walk_order(self.path("img"))
        completed = subprocess.run([KVZBATCH, "img"], cwd=self.root, stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=300,
                                   preexec_fn=limit_address_space)
        run = Run(completed, self.root)
        self.assertEqual((run.stderr, run.stdout, run.code), (b"", summary(4), 0))
        self.assertEqual(run.report, b"".join(
            error_line(p) if os.path.getsize(p) > 1 << 20 else ok_line(p, 6) for p in paths))


def lz77_literals(content):
    """An LZ77 stream of literals only: a flag byte of 0 before every eight bytes."""
    body = b"".join(b"\x00" + content[i:i + 8] for i in range(0, len(content), 8))
    return stream_header(0x10, len(content)) + body


def sparse(path, head, size):
    """`head`, then a hole up to `size` bytes: cheap on disk, read as zeros."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(head)
        f.truncate(size)


class LargestFiles(CheckerTest):
    def test_files_of_the_largest_size_and_junk_under_a_small_limit(self):
        """Files of the largest allowed size, stored and LZ77, one past it and 300 MB of junk,
        beside small files, under an address-space limit smaller than any of them."""
        if SANITIZED:
            self.skipTest("the sanitizer runtime cannot start under an address-space limit")
        content = kvz_content(pixels=b"\x1f\x00\xe0\x03")  # 4 pixel bytes
        # Stored, declaring 16 MiB - 1: the header, then pixels of the hole's zeros.
        sparse(self.path("img", "stored.kvz"), stream_header(0x00, 0xFFFFFF) + content, LARGEST)
        sparse(self.path("img", "lz77.kvz"), lz77_literals(content), LARGEST)
        sparse(self.path("img", "too-large.kvz"), stream_header(0x00, len(content)) + content,
               LARGEST + 1)
        # Junk: an LZ77 word declaring 16 MiB - 1, then noise and zeros.
        noise = random.Random(300).randbytes(1 << 16)
        sparse(self.path("img", "junk.kvz"), b"\x10\xff\xff\xff" + noise, 300 * 1000 * 1000)
        for i in range(20):
            write(self.path("img", f"d{i % 3}", f"f{i}.kvz"))
        verdicts = {"stored.kvz": ok_line, "lz77.kvz": ok_line}
        sizes = {"stored.kvz": 0xFFFFFF - 28 - 1, "lz77.kvz": 4}
        expected = b"".join(
            ok_line(p, sizes.get(os.path.basename(p), 6))
            if os.path.basename(p) in verdicts or os.path.basename(p).startswith("f")
            else error_line(p) for p in walk_order(self.path("img")))

        def limit():
            resource.setrlimit(resource.RLIMIT_AS, (SMALL_LIMIT_KIB << 10, SMALL_LIMIT_KIB << 10))
        for cpus in processor_sets():
            with self.subTest(cpus=cpus or "all"):
                command = [KVZBATCH, "img"] if cpus is None else ["taskset", "-c", cpus,
                                                                  KVZBATCH, "img"]
                completed = subprocess.run(command, cwd=self.root, stdin=subprocess.DEVNULL,
                                           capture_output=True, timeout=300, preexec_fn=limit)
                run = Run(completed, self.root)
                self.assertEqual((run.stderr, run.stdout, run.code), (b"", summary(24), 0))
                self.assertEqual(run.report, expected)
        completed = subprocess.run([KVZINFO, "img/stored.kvz", "img/lz77.kvz", "img/junk.kvz",
                                    "img/too-large.kvz"], cwd=self.root, capture_output=True,
                                   timeout=300, preexec_fn=limit)
        verdicts = [line.split(b": ")[1].split()[0] for line in completed.stdout.splitlines()]
        self.assertEqual(verdicts, [b"OK", b"OK", b"INVALID", b"INVALID"])
        # The junk is read whole and judged by what it decodes to.
        self.assertIn(b"junk.kvz: INVALID bad-reference: ", completed.stdout)
        self.assertIn(b"too-large.kvz: INVALID too-large: ", completed.stdout)
        self.assertEqual(completed.returncode, 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
