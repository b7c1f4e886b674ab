"""Large files that are no image, under an address-space limit: each gets its error line
and the run goes on, since a file costs its read and the room its stream declares, not a
block of a multiple of its size."""

import os
import resource
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_kvzbatch import (KVZBATCH, SANITIZED, CheckerTest, Run, error_line,  # noqa: E402
                           ok_line, summary, walk_order, write)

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


if __name__ == "__main__":
    unittest.main(verbosity=2)
