"""kvzinfo end to end: a verdict line per file with the reason and its offsets, as text and as
JSON Lines, the walk as kvzbatch walks, exit codes; kvz2bmp's message for the same file; and
kvzbatch's tally of the invalid files when standard error is a terminal."""

import base64
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kvzfiles import kvz_content, stored  # noqa: E402
from test_kvzbatch import (BROKEN, NOBODY, SANITIZED, VALID, WALK_MEMORY_KIB,  # noqa: E402
                           walk_order, write)
from test_progress import Terminal  # noqa: E402

KVZINFO = os.environ.get("KVZINFO", "kvzinfo")
KVZ2BMP = os.environ.get("KVZ2BMP", "kvz2bmp")
KVZBATCH = os.environ.get("KVZBATCH", "kvzbatch")
SAMPLES = os.environ.get("KVZ_SAMPLES", "")
USAGE = b"usage: kvzinfo [--json] [--invalid] [--files-from LIST [-0]] [PATH...]\n"
KEYS = ["path", "verdict", "reason", "message", "fileSize", "streamType", "declaredLength",
        "decodedSize", "width", "height", "paletteSize", "pixelBytes", "inputOffset",
        "outputOffset", "recoveredPixels"]

VALID_LINE = "OK 2 x 1, no palette, 6 pixel bytes, stored, declared 34 bytes, decoded 34 bytes"
SHORT_HEADER = stored(b"KVZ\x00" + bytes(16))
NONE_FOUND = (b"kvzinfo: %s: no KVZ files found (only names that end in .kvz count, letter case "
              b"included)\n")

# The reason of each sample in samples/broken, as every program words it.
BROKEN_SAMPLES = {
    "empty.kvz": "truncated: the file is empty, with no stream header word",
    "zero-length.kvz": "zero-length: the stream header declares a length of 0",
    "text.kvz": "truncated: the stored data ends at byte 56 of the file, 7,563,572 bytes short "
                "of the 7,563,624 it declares",
    "far-reference.kvz": "bad-reference: the LZ77 reference at byte 6 of the file reaches 17 "
                         "bytes back from output byte 1, before the start of the output",
    "bad-tree.kvz": "bad-tree: a Huffman step in the bit-stream word at byte 6 of the file reads "
                    "node pair 1, past the end of the tree; 0 of 284 bytes decoded",
    "truncated-lz77.kvz": "truncated: the LZ77 data ends at byte 153 of the file, where a "
                          "literal starting at byte 153 needs 1 more byte; 147 of 284 bytes "
                          "decoded",
    "short-palette.kvz": "short-palette: the stored stream decodes to 284 bytes, too few for "
                         "the header's 28 bytes and the palette it declares",
    "bad-magic.kvz": "bad-magic: the stored stream decodes to 284 bytes, which do not begin "
                     "with \"KVZ\" and a zero byte",
}

# The samples whose decoded part holds pixels of the picture: 147 decoded
# bytes are the header and 59 pixels and a half.
RECOVERABLE_SAMPLES = {
    "truncated-lz77.kvz": ("; recoverable: 59 of 128 pixels (46.0 %)", 59),
}


class Run:
    def __init__(self, completed):
        self.stdout = completed.stdout
        self.stderr = completed.stderr
        self.code = completed.returncode

    def json(self):
        return [json.loads(line) for line in self.stdout.splitlines()]


class InfoTest(unittest.TestCase):
    def setUp(self):
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="kvzinfo-e2e-"))
        self.addCleanup(shutil.rmtree, self.root)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def kvzinfo(self, *args):
        completed = subprocess.run([KVZINFO, *args], cwd=self.root, capture_output=True,
                                   stdin=subprocess.DEVNULL, timeout=120)
        return Run(completed)

    def text(self, *lines):
        return b"".join(os.fsencode(f"{path}: {verdict}\n") for path, verdict in lines)


class Verdicts(InfoTest):
    def test_every_code_as_text(self):
        write(self.path("img", "ok.kvz"))
        write(self.path("img", "short-header.kvz"), SHORT_HEADER)
        write(self.path("img", "word.kvz"), b"\x10\x01")
        with open(self.path("img", "huge.kvz"), "wb") as f:
            f.truncate(357913899)  # sparse
        os.mkfifo(self.path("img", "pipe.kvz"))  # never opened for writing: a read would wait
        with socket.socket(socket.AF_UNIX) as listener:
            listener.bind(self.path("img", "socket.kvz"))  # cannot be opened at all
        os.symlink("nowhere", self.path("img", "gone.kvz"))
        expected = {
            "ok.kvz": VALID_LINE,
            "short-header.kvz": "INVALID short-header: the stored stream decodes to 20 bytes, "
                                "fewer than the 28 of a KVZ header",
            "word.kvz": "INVALID truncated: the file has 2 bytes, fewer than the 4 of a stream "
                        "header word",
            "huge.kvz": "INVALID too-large: the file has 357,913,899 bytes, more than the "
                        "357,913,898 a KVZ file can have; it was not read",
            "pipe.kvz": "INVALID not-regular: not a regular file but a FIFO; it was not read",
            "socket.kvz": "INVALID not-regular: not a regular file but a socket; it was not read",
            "gone.kvz": "INVALID unreadable: cannot open the file: No such file or directory",
        }
        run = self.kvzinfo("img")
        self.assertEqual((run.stderr, run.code), (b"", 1))
        self.assertEqual(run.stdout, self.text(*[
            (os.path.relpath(p, self.root), expected[os.path.basename(p)])
            for p in walk_order(self.path("img"))]))

    def test_every_broken_sample_as_text_and_json(self):
        if not SAMPLES:
            self.skipTest("KVZ_SAMPLES names no folder")
        broken = os.path.join(SAMPLES, "broken")
        order = walk_order(broken)
        self.assertEqual(sorted(os.path.basename(p) for p in order), sorted(BROKEN_SAMPLES))
        run = self.kvzinfo(broken)
        self.assertEqual((run.stderr, run.code), (b"", 1))
        self.assertEqual(run.stdout, self.text(
            *[(p, "INVALID " + BROKEN_SAMPLES[os.path.basename(p)] +
               RECOVERABLE_SAMPLES.get(os.path.basename(p), ("", 0))[0]) for p in order]))

        objects = self.kvzinfo("--json", broken).json()
        self.assertEqual([o["path"] for o in objects], order)
        for o in objects:
            with self.subTest(path=o["path"]):
                self.assertEqual(list(o), KEYS)
                message = BROKEN_SAMPLES[os.path.basename(o["path"])]
                self.assertEqual((o["verdict"], o["reason"], o["message"]),
                                 ("invalid", message.split(":")[0], message))
                self.assertEqual(o["fileSize"], os.path.getsize(o["path"]))
                self.assertEqual([o[k] for k in ["width", "height", "paletteSize",
                                                 "pixelBytes"]], [None] * 4)
                self.assertEqual(o["recoveredPixels"],
                                 RECOVERABLE_SAMPLES.get(os.path.basename(o["path"]),
                                                         ("", None))[1])

    def test_json_fields(self):
        write(self.path("ok.kvz"))
        write(self.path("word.kvz"), b"\x10\x01")
        write(self.path("cut.kvz"), stored(b"abc", 0x90)[:5])  # declares 3, holds 1
        palette = stored(kvz_content(no_palette=0, palette_size=4, palette=b"PPPP"))
        write(self.path("palette.kvz"), palette)
        run = self.kvzinfo("--json", "ok.kvz", "word.kvz", "cut.kvz", "palette.kvz")
        self.assertEqual((run.stderr, run.code), (b"", 1))
        objects = run.json()
        for o in objects:
            self.assertEqual(list(o), KEYS)
        ok, word, cut, with_palette = objects
        self.assertEqual(ok, dict(
            path="ok.kvz", verdict="ok", reason=None, message=None, fileSize=38,
            streamType="stored", declaredLength=34, decodedSize=34, width=2, height=1,
            paletteSize=0, pixelBytes=6, inputOffset=None, outputOffset=None,
            recoveredPixels=None))
        self.assertEqual(with_palette["paletteSize"], 4)
        self.assertEqual(with_palette["pixelBytes"], 4)
        self.assertEqual(word, dict(
            path="word.kvz", verdict="invalid", reason="truncated",
            message="truncated: the file has 2 bytes, fewer than the 4 of a stream header word",
            fileSize=2, streamType=None, declaredLength=None, decodedSize=None, width=None,
            height=None, paletteSize=None, pixelBytes=None, inputOffset=0, outputOffset=0,
            recoveredPixels=None))
        self.assertEqual(cut, dict(
            path="cut.kvz", verdict="invalid", reason="truncated",
            message="truncated: the stored data ends at byte 5 of the file, 2 bytes short of "
                    "the 3 it declares",
            fileSize=5, streamType="stored", declaredLength=3, decodedSize=None, width=None,
            height=None, paletteSize=None, pixelBytes=None, inputOffset=4, outputOffset=0,
            recoveredPixels=None))

    def test_a_path_that_is_no_utf8_comes_through_whole(self):
        # Latin-1 bytes, an overlong "/", a UTF-16 surrogate, a sequence cut short.
        odd = [b"caf\xe9 \xff.kvz", b"over\xc0\xaf.kvz", b"half\xed\xa0\x80.kvz",
               b"cut\xe2\x82.kvz"]
        fine = ["caf\u00e9.kvz", "\U0001f600.kvz"]
        os.makedirs(self.path("img"))
        for name in odd + [os.fsencode(n) for n in fine]:
            with open(os.path.join(os.fsencode(self.path("img")), name), "wb") as f:
                f.write(VALID)
        run = self.kvzinfo("img")
        self.assertEqual(sorted(run.stdout.splitlines()),
                         sorted(b"img/" + n + b": " + VALID_LINE.encode()
                                for n in odd + [os.fsencode(n) for n in fine]))
        objects = self.kvzinfo("--json", "img").json()
        by_bytes = {base64.b64decode(o["pathBytes"]): o for o in objects if "pathBytes" in o}
        self.assertEqual(sorted(by_bytes), sorted(b"img/" + n for n in odd))
        for raw, o in by_bytes.items():
            self.assertEqual(list(o), KEYS[:1] + ["pathBytes"] + KEYS[1:])
            self.assertEqual(o["path"], raw.decode("utf-8", "replace"))
        self.assertEqual(sorted(o["path"] for o in objects if "pathBytes" not in o),
                         sorted("img/" + n for n in fine))


class Arguments(InfoTest):
    def test_files_of_any_name_and_directories_in_argument_order(self):
        write(self.path("picture.bin"))
        write(self.path("-dash"), SHORT_HEADER)
        write(self.path("d", "a.kvz"))
        write(self.path("d", "b.txt"))  # walked, so not collected
        run = self.kvzinfo("picture.bin", "d/", "--", "-dash")
        self.assertEqual((run.stderr, run.code), (b"", 1))
        self.assertEqual(run.stdout, self.text(
            ("picture.bin", VALID_LINE), ("d/a.kvz", VALID_LINE),
            ("-dash", "INVALID short-header: the stored stream decodes to 20 bytes, fewer than "
                      "the 28 of a KVZ header")))

    def test_exit_codes(self):
        write(self.path("ok.kvz"))
        write(self.path("bad.kvz"), SHORT_HEADER)
        os.makedirs(self.path("empty"))
        ok = self.text(("ok.kvz", VALID_LINE))
        both = ok + self.kvzinfo("bad.kvz").stdout
        for args, code, stdout, stderr in [
            (["ok.kvz", "empty"], 0, ok, NONE_FOUND % b"empty"),
            (["ok.kvz", "bad.kvz"], 1, both, b""),
            (["ok.kvz", "missing", "bad.kvz"], 2, both,
             b"kvzinfo: missing: no such file or directory\n"),
            (["ok.kvz/x"], 2, b"", b"kvzinfo: ok.kvz/x: no such file or directory\n"),
            ([], 2, b"", USAGE),
            (["--json"], 2, b"", USAGE),
            (["--bogus", "ok.kvz"], 2, b"", b"kvzinfo: unknown option --bogus\n" + USAGE),
            (["-0", "ok.kvz"], 2, b"", b"kvzinfo: -0 needs --files-from LIST\n" + USAGE),
            (["--files-from"], 2, b"", b"kvzinfo: --files-from needs a LIST\n" + USAGE),
            (["--files-from", "a", "--files-from", "b"], 2, b"",
             b"kvzinfo: --files-from takes one LIST\n" + USAGE),
            (["--files-from", "-", "-"], 2, b"",
             b"kvzinfo: standard input cannot be both the LIST and a PATH\n" + USAGE),
            (["--files-from", "missing"], 2, b"",
             b"kvzinfo: missing: cannot read the list: No such file or directory\n"),
        ]:
            with self.subTest(args=args):
                run = self.kvzinfo(*args)
                self.assertEqual((run.code, run.stdout, run.stderr), (code, stdout, stderr))

    def test_output_that_cannot_be_written_fails_the_run(self):
        if not os.path.exists("/dev/full"):
            self.skipTest("needs /dev/full")
        write(self.path("ok.kvz"))
        with open("/dev/full", "wb") as full:
            completed = subprocess.run([KVZINFO, "ok.kvz"], cwd=self.root, stdout=full,
                                       stderr=subprocess.PIPE, timeout=120)
        self.assertEqual((completed.returncode, completed.stderr),
                         (2, b"kvzinfo: cannot write standard output: No space left on device\n"))

    def test_walk_problems_are_told_and_fail_the_run(self):
        write(self.path("img", "a.kvz"))
        os.symlink(".", self.path("img", "self"))
        run = self.kvzinfo("img")
        self.assertEqual(run.stderr, b"not entering img/self: it leads back to img\n")
        self.assertEqual((run.stdout, run.code), (self.text(("img/a.kvz", VALID_LINE)), 1))

    def test_running_out_of_memory_ends_the_run(self):
        """A large file costs a check no more memory than a small one, but the walk of a
        directory that memory cannot list ends the run, after the lines before it."""
        if SANITIZED:
            self.skipTest("the sanitizer runtime cannot start under an address-space limit")
        write(self.path("a.kvz"))
        with open(self.path("big.kvz"), "wb") as f:
            f.truncate(300 << 20)  # sparse zeros: a stream that declares the length 0
        os.makedirs(self.path("many"))
        for i in range(100000):
            os.close(os.open(self.path("many", f"{i:0100d}.kvz"), os.O_CREAT | os.O_WRONLY))
        completed = subprocess.run(
            ["sh", "-c", f'ulimit -v {WALK_MEMORY_KIB}; exec "$0" a.kvz big.kvz many a.kvz',
             KVZINFO], cwd=self.root, capture_output=True, stdin=subprocess.DEVNULL, timeout=120)
        zero = "INVALID zero-length: the stream header declares a length of 0"
        self.assertEqual((completed.stdout, completed.stderr, completed.returncode),
                         (self.text(("a.kvz", VALID_LINE), ("big.kvz", zero)),
                          b"Error: Memory is not enough.\n", 1))


class Lists(InfoTest):
    """A tree cut into lists, as xargs, GNU parallel or a batch scheduler would cut it: each
    list mode gives the lines that the same paths give as arguments."""

    def tree(self):
        """Valid and invalid files in three directories, one name with a line feed in it;
        returns their paths in walk order, relative to the scratch directory."""
        for d in range(3):
            for i in range(4):
                write(self.path("t", f"d{d}", f"f{i}.kvz"), VALID if i % 3 else SHORT_HEADER)
        write(self.path("t", "d1", "two\nlines.kvz"))
        return [os.path.relpath(p, self.root) for p in walk_order(self.path("t"))]

    def kvzinfo_reading(self, data, *args):
        completed = subprocess.run([KVZINFO, *args], cwd=self.root, capture_output=True,
                                   input=data, timeout=120)
        return Run(completed)

    def test_list_modes_give_what_the_arguments_give(self):
        paths = self.tree()
        plain = [p for p in paths if "\n" not in p]  # a line feed cannot stand in a line list
        for options in [[], ["--json"], ["--invalid"], ["--json", "--invalid"]]:
            with self.subTest(options=options):
                given = self.kvzinfo(*options, *plain)
                self.assertEqual(given.stderr, b"")
                self.assertEqual(given.code, 1)
                with open(self.path("list"), "w") as f:
                    f.write("".join(p + "\n" for p in plain))
                nul = "".join(p + "\0" for p in paths).encode()
                for name, run in [
                    ("a list file", self.kvzinfo(*options, "--files-from", "list")),
                    ("standard input", self.kvzinfo_reading(
                        "\n".join(plain).encode(), *options, "--files-from", "-")),
                    ("paths and a list", self.kvzinfo(*options, plain[0], "--files-from",
                                                      self.path("list"))),
                ]:
                    expected = given.stdout
                    if name == "paths and a list":
                        expected = self.kvzinfo(*options, plain[0]).stdout + given.stdout
                    self.assertEqual((name, run.code, run.stdout, run.stderr),
                                     (name, 1, expected, b""))
                zero = self.kvzinfo_reading(nul, *options, "-0", "--files-from", "-")
                self.assertEqual((zero.code, zero.stdout, zero.stderr),
                                 (1, self.kvzinfo(*options, *paths).stdout, b""))

    def test_the_outputs_of_cut_lists_concatenate_to_the_whole(self):
        paths = self.tree()
        whole = self.kvzinfo_reading("".join(p + "\0" for p in paths).encode(), "--json", "-0",
                                     "--files-from", "-")
        parts = b""
        for start in range(0, len(paths), 5):
            part = self.kvzinfo_reading("".join(p + "\0" for p in paths[start:start + 5])
                                        .encode(), "--json", "-0", "--files-from", "-")
            self.assertEqual(part.stderr, b"")
            parts += part.stdout
        self.assertEqual(parts, whole.stdout)
        described = [json.loads(line) for line in parts.splitlines()]
        self.assertEqual([d["path"] for d in described], paths)
        self.assertEqual([d["verdict"] for d in described],
                         ["ok" if "two" in p or not p.endswith(("f0.kvz", "f3.kvz")) else
                          "invalid" for p in paths])

    def test_only_the_invalid_lines_with_the_same_exit_code(self):
        write(self.path("ok.kvz"))
        write(self.path("bad.kvz"), SHORT_HEADER)
        every = self.kvzinfo("ok.kvz", "bad.kvz", "ok.kvz")
        invalid = self.kvzinfo("--invalid", "ok.kvz", "bad.kvz", "ok.kvz")
        self.assertEqual((invalid.code, invalid.stderr), (every.code, b""))
        self.assertEqual(invalid.stdout.splitlines(),
                         [line for line in every.stdout.splitlines() if b": INVALID " in line])
        self.assertEqual(self.kvzinfo("--invalid", "ok.kvz").code, 0)
        self.assertEqual(self.kvzinfo("--invalid", "ok.kvz").stdout, b"")

    def test_a_stream_on_standard_input_is_judged_as_its_file(self):
        write(self.path("ok.kvz"))
        write(self.path("bad.kvz"), SHORT_HEADER)
        for name in ["ok.kvz", "bad.kvz"]:
            for options in [[], ["--json"]]:
                with self.subTest(name=name, options=options):
                    as_file = self.kvzinfo(*options, name)
                    with open(self.path(name), "rb") as f:
                        data = f.read()
                    from_pipe = self.kvzinfo_reading(data, *options, "-")
                    with open(self.path(name), "rb") as f:
                        redirected = Run(subprocess.run([KVZINFO, *options, "-"], cwd=self.root,
                                                        stdin=f, capture_output=True,
                                                        timeout=120))
                    expected = as_file.stdout.replace(name.encode(), b"-", 1)
                    for run in [from_pipe, redirected]:
                        self.assertEqual((run.code, run.stdout, run.stderr),
                                         (as_file.code, expected, b""))
        self.assertRegex(self.kvzinfo_reading(b"", "-").stdout,
                         rb"^-: INVALID truncated: the file is empty")
        # In a list, "-" is a file of that name.
        write(self.path("-"))
        listed = self.kvzinfo_reading(b"-\n", "--files-from", "-")
        self.assertEqual(listed.stdout, self.text(("-", VALID_LINE)))

    def test_a_tree_without_kvz_files_says_so_and_exits_0(self):
        write(self.path("up", "PHOTO.KVZ"))
        write(self.path("up", "photo.kvz.bak"))
        run = self.kvzinfo("up")
        self.assertEqual((run.code, run.stdout, run.stderr), (0, b"", NONE_FOUND % b"up"))


class Kvz2bmp(InfoTest):
    def test_says_what_kvzinfo_says(self):
        if not SAMPLES:
            self.skipTest("KVZ_SAMPLES names no folder")
        for path in walk_order(os.path.join(SAMPLES, "broken")):
            with self.subTest(path=path):
                completed = subprocess.run([KVZ2BMP, path, self.path("out.bmp")],
                                           capture_output=True, timeout=120)
                self.assertEqual(completed.returncode, 1)
                reason = BROKEN_SAMPLES[os.path.basename(path)]
                self.assertEqual(completed.stderr, f"kvz2bmp: {path}: {reason}\n".encode())
                self.assertFalse(os.path.exists(self.path("out.bmp")))


class Tally(InfoTest):
    def test_follows_the_summary_on_a_terminal_only(self):
        for name, data in [("a.kvz", VALID), ("b.kvz", BROKEN), ("c.kvz", SHORT_HEADER),
                           ("d.kvz", BROKEN)]:
            write(self.path("img", name), data)
        tally = "3 invalid: 2 truncated, 1 short-header"
        for stdout_on_terminal in [True, False]:
            with self.subTest(stdout_on_terminal=stdout_on_terminal):
                terminal = Terminal()
                process = subprocess.Popen(
                    [KVZBATCH, "img"], cwd=self.root, stdin=subprocess.DEVNULL,
                    stdout=terminal.slave if stdout_on_terminal else subprocess.PIPE,
                    stderr=terminal.slave)
                terminal.start_reading()
                stdout = process.stdout.read() if process.stdout else b""
                if process.stdout:
                    process.stdout.close()
                self.assertEqual(process.wait(timeout=120), 0)
                terminal.finish()
                summary = "4 KVZ files reported to kvzbatchreport.txt"
                prompt = "Press anything to exit..."
                if stdout_on_terminal:
                    self.assertEqual(terminal.screen(), f"{summary}\n{tally}\n{prompt}")
                else:
                    self.assertEqual(terminal.screen(), tally)
                    self.assertEqual(stdout, f"{summary}\n{prompt}\n".encode())

    def test_counts_what_cannot_be_read_as_kvzinfo_names_it(self):
        """Two sockets, a FIFO, a link to a device and a file its reader may not open: the
        tally on the terminal counts each under the code kvzinfo gives it."""
        unprivileged = []
        if os.geteuid() == 0:  # root opens everything: the run drops to nobody
            if shutil.which("setpriv") is None:
                self.skipTest("setpriv is needed to drop root")
            unprivileged = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}",
                            "--clear-groups"]
        os.chmod(self.root, 0o755)
        write(self.path("img", "ok.kvz"), VALID)
        write(self.path("img", "locked.kvz"), VALID)
        os.mkfifo(self.path("img", "pipe.kvz"))
        os.symlink("/dev/null", self.path("img", "device.kvz"))
        sockets = []
        for name in ["s.kvz", "t.kvz"]:
            listener = socket.socket(socket.AF_UNIX)
            self.addCleanup(listener.close)
            listener.bind(self.path("img", name))
            sockets.append(listener)
        binaries = {}
        for name, binary in [("kvzbatch", KVZBATCH), ("kvzinfo", KVZINFO)]:
            binaries[name] = self.path("bin", name)
            os.makedirs(self.path("bin"), exist_ok=True)
            shutil.copy(binary, binaries[name])
        for top, dirs, files in os.walk(self.root):
            for name in dirs + files + [""]:
                os.lchown(os.path.join(top, name), NOBODY if unprivileged else -1, -1)
        os.chmod(self.path("img", "locked.kvz"), 0)

        info = subprocess.run(unprivileged + [binaries["kvzinfo"], "--json", "img"],
                              cwd=self.root, capture_output=True, stdin=subprocess.DEVNULL,
                              timeout=120)
        reasons = {}
        for line in info.stdout.decode().splitlines():
            verdict = json.loads(line)
            if verdict["reason"] is not None:
                reasons[verdict["reason"]] = reasons.get(verdict["reason"], 0) + 1
        self.assertEqual(reasons, {"not-regular": 4, "unreadable": 1})

        terminal = Terminal()
        process = subprocess.Popen(unprivileged + [binaries["kvzbatch"], "img"], cwd=self.root,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=terminal.slave)
        terminal.start_reading()
        self.assertEqual(process.wait(timeout=120), 0)
        terminal.finish()
        self.assertEqual(terminal.screen(), "5 invalid: 4 not-regular, 1 unreadable")


if __name__ == "__main__":
    unittest.main(verbosity=2)
