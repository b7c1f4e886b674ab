"""A tree of a few thousand damaged copies of valid KVZ files, with a directory
link loop, an unreadable directory and a dangling link: the run finishes and
every collected file gets exactly one line."""

import os
import random
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_kvzbatch import CheckerTest, summary, walk_order  # noqa: E402

SAMPLES = os.environ.get("KVZ_SAMPLES", "")
LINE = re.compile(rb"^(.*): (\d+) bytes \[(OK|ERROR - INVALID)\]$")


def valid_samples():
    found = []
    for top, _, files in os.walk(SAMPLES):
        if "broken" in top:
            continue
        found += [os.path.join(top, f) for f in files if f.endswith(".kvz")]
    return sorted(found)


def damaged(data, rng):
    """One damaged copy: cut short, bits flipped, a block zeroed or random bytes."""
    kind = rng.randrange(4)
    if kind == 0:
        return data[:rng.randrange(len(data))]
    out = bytearray(data)
    if kind == 1:
        for _ in range(rng.randint(1, 4)):
            out[rng.randrange(len(out))] ^= 1 << rng.randrange(8)
    elif kind == 2:
        start = rng.randrange(len(out))
        out[start:start + rng.randint(1, 64)] = bytes(min(64, len(out) - start))
    else:
        out = bytearray(rng.randbytes(rng.randint(0, 2 * len(data))))
    return bytes(out)


class CorruptedTree(CheckerTest):
    def test_every_file_has_one_line_whatever_its_damage(self):
        sources = valid_samples()
        if not sources:
            self.skipTest("no samples to damage")
        rng = random.Random(20261220)
        tree = self.path("tree")
        count = 0
        for d in range(40):
            directory = os.path.join(tree, f"d{d % 8}", f"e{d}")
            os.makedirs(directory)
            for i in range(75):
                source = sources[rng.randrange(len(sources))]
                with open(source, "rb") as f:
                    data = f.read()
                with open(os.path.join(directory, f"f{i}.kvz"), "wb") as f:
                    f.write(damaged(data, rng) if i % 10 else data)
                count += 1
        os.symlink("../..", os.path.join(tree, "d0", "e0", "loop"))
        os.symlink("missing.kvz", os.path.join(tree, "d1", "dangling.kvz"))
        os.makedirs(os.path.join(tree, "locked"))
        with open(os.path.join(tree, "locked", "hidden.kvz"), "wb") as f:
            f.write(b"")
        os.chmod(os.path.join(tree, "locked"), 0)

        expected = [p for p in walk_order(tree) if "/locked/" not in p and "/loop/" not in p]
        self.assertEqual(len(expected), count + 1)
        started = time.monotonic()
        run = self.run_unprivileged("tree")
        elapsed = time.monotonic() - started

        self.assertEqual(run.code, 1)
        self.assertEqual(run.stdout, summary(len(expected)))
        self.assertEqual(sorted(run.stderr.decode().splitlines()), [
            "cannot list directory tree/locked: Permission denied",
            "not entering tree/d0/e0/loop: it leads back to tree"])
        lines = run.report.split(b"\r\n")
        self.assertEqual(lines.pop(), b"")
        parsed = [LINE.match(line) for line in lines]
        self.assertTrue(all(parsed), [l for l, m in zip(lines, parsed) if not m][:3])
        self.assertEqual([m.group(1).decode() for m in parsed], expected)
        verdicts = {m.group(1).decode(): m.group(3) for m in parsed}
        # Undamaged copies stay valid; the dangling link and files too short
        # for a header word are invalid.
        for path in expected:
            if path.endswith("dangling.kvz") or os.path.getsize(path) < 4:
                self.assertEqual(verdicts[path], b"ERROR - INVALID", path)
            elif re.search(r"/f\d*0\.kvz$", path):
                self.assertEqual(verdicts[path], b"OK", path)
        ok = sum(1 for v in verdicts.values() if v == b"OK")
        print(f"\ncorrupted tree: {len(expected)} files, {ok} OK, {len(expected) - ok} errors, "
              f"{elapsed:.2f} s", file=sys.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
