"""kvzbatch end to end: arguments, walk, report bytes, messages and exit codes."""

import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kvzfiles import kvz_content, run_length_of_runs, stored  # noqa: E402

KVZBATCH = os.environ.get("KVZBATCH", "kvzbatch")
SANITIZED = os.environ.get("KVZ_SANITIZED") == "1"
PROMPT = b"Press anything to exit...\n"
REPORT = "kvzbatchreport.txt"
NOBODY = 65534

VALID = stored(kvz_content(pixels=b"\x1f\x00\xe0\x03\x00\x7c"))  # 3 pixels: 6 bytes
BROKEN = b"\x00\xff\x00\x00not enough"


def ok_line(path, size):
    return f"{path}: {size} bytes [OK]\r\n".encode()


def error_line(path):
    return f"{path}: 0 bytes [ERROR - INVALID]\r\n".encode()


def summary(count):
    return f"{count} KVZ files reported to {REPORT}\n".encode() + PROMPT


def write(path, data=VALID):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def walk_order(directory, walked=None):
    """The collected paths in listing order, depth first, as the checker forms them: each
    real directory walked once, under the path by which the walk first meets it."""
    walked = {os.path.realpath(directory)} if walked is None else walked
    found = []
    for name in os.listdir(directory):  # readdir order, unsorted
        path = directory + name if directory.endswith("/") else directory + "/" + name
        if os.path.isdir(path):
            if os.path.realpath(path) not in walked:
                walked.add(os.path.realpath(path))
                found += walk_order(path, walked)
        elif os.path.splitext("x" + name)[1] == ".kvz" or name == ".kvz":
            found.append(path)
    return found


class Run:
    def __init__(self, completed, cwd):
        self.stdout = completed.stdout
        self.stderr = completed.stderr
        self.code = completed.returncode
        report = os.path.join(cwd, REPORT)
        self.report = None
        if os.path.isfile(report):
            with open(report, "rb") as f:
                self.report = f.read()


class CheckerTest(unittest.TestCase):
    def setUp(self):
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="kvzbatch-e2e-"))
        os.chmod(self.root, 0o755)
        self.addCleanup(self.remove_root)

    def remove_root(self):
        for top, dirs, _ in os.walk(self.root):
            for d in dirs:
                full = os.path.join(top, d)
                if not os.path.islink(full):
                    os.chmod(full, 0o755)
        shutil.rmtree(self.root)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def run_checker(self, *args, cwd=None, argv0=None):
        cwd = cwd or self.root
        completed = subprocess.run([argv0 or KVZBATCH] + list(args), executable=KVZBATCH,
                                   cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                                   timeout=120)
        return Run(completed, cwd)

    def run_unprivileged(self, *args):
        """Runs a copy of the checker as an unprivileged user when root, since root reads
        everything; the copy lies in this test's own directory."""
        if os.geteuid() != 0:
            return self.run_checker(*args)
        if shutil.which("setpriv") is None:
            self.skipTest("setpriv is needed to drop root")
        binary = self.path("bin", "kvzbatch")
        os.makedirs(self.path("bin"))
        shutil.copy(KVZBATCH, binary)
        for top, dirs, files in os.walk(self.root):
            for name in dirs + files + [""]:
                os.lchown(os.path.join(top, name), NOBODY, NOBODY)
        prefix = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
        completed = subprocess.run(prefix + [binary] + list(args), cwd=self.root,
                                   capture_output=True, stdin=subprocess.DEVNULL, timeout=120)
        return Run(completed, self.root)

    def assert_complete(self, run, lines):
        self.assertEqual(run.stderr, b"")
        self.assertEqual(run.stdout, summary(len(lines)))
        self.assertEqual(run.code, 0)
        self.assertEqual(run.report, b"".join(lines))


class Arguments(CheckerTest):
    def test_no_argument_prints_usage_with_the_invocation_name(self):
        for argv0, shown in [("kvzbatch", "kvzbatch"), ("/opt/tools/my checker", "my checker"),
                             ("./bin/kvz", "kvz")]:
            run = self.run_checker(argv0=argv0)
            self.assertEqual(run.stdout, f"usage: {shown} kvz-path\n".encode() + PROMPT)
            self.assertEqual((run.stderr, run.code, run.report), (b"", 1, None))

    def test_arguments_after_the_first_change_nothing(self):
        write(self.path("img", "a.kvz"))
        run = self.run_checker("img", "other", "--help")
        self.assert_complete(run, [ok_line(self.path("img", "a.kvz"), 6)])

    def test_not_a_directory_keeps_an_earlier_report(self):
        write(self.path("file.kvz"))
        write(self.path(REPORT), b"earlier")
        for argument in ["file.kvz", "missing", "", "file.kvz/x", "a" * 5000]:
            run = self.run_checker(argument)
            self.assertEqual(run.stderr, f"{argument} isn't a valid directory.\n".encode())
            self.assertEqual((run.stdout, run.code, run.report), (PROMPT, 1, b"earlier"))

    def test_tree_without_kvz_files(self):
        for name in ["a.KVZ", "a.kvz.bak", "a.kvz ", "kvz", "akvz"]:
            write(self.path("img", "sub", name))
        os.makedirs(self.path("img", "d.kvz"))
        write(self.path(REPORT), b"earlier")
        run = self.run_checker("img")
        self.assertEqual(run.stderr, b"there aren't any KVZ files in the target directory.\n")
        self.assertEqual((run.stdout, run.code, run.report), (PROMPT, 1, b"earlier"))

    def test_report_that_cannot_be_opened(self):
        write(self.path("img", "a.kvz"))
        os.makedirs(self.path(REPORT))
        run = self.run_checker("img")
        self.assertEqual(run.stderr, b"Error opening/creating report file in write mode.\n")
        self.assertEqual((run.stdout, run.code), (PROMPT, 1))


class Report(CheckerTest):
    def test_names_that_are_collected(self):
        for name in ["a.kvz", "a.b.kvz", ".kvz", "a.KVZ", "a.kvz.bak", "a.kvz ", "plain"]:
            write(self.path("img", name))
        write(self.path("img", "d.kvz", "inner.kvz"))
        run = self.run_checker("img")
        expected = walk_order(self.path("img"))
        self.assertEqual(sorted(os.path.basename(p) for p in expected),
                         [".kvz", "a.b.kvz", "a.kvz", "inner.kvz"])
        self.assert_complete(run, [ok_line(p, 6) for p in expected])

    def test_depth_first_in_listing_order(self):
        for i in range(12):
            write(self.path("img", f"f{i}.kvz"))
            write(self.path("img", f"d{i}", f"g{i}.kvz"))
            write(self.path("img", f"d{i}", "deeper", f"h{i}.kvz"))
        expected = walk_order(self.path("img"))
        self.assertEqual(len(expected), 36)
        self.assert_complete(self.run_checker("img"), [ok_line(p, 6) for p in expected])

    def test_reported_path_forms(self):
        write(self.path("work", "images", "a.kvz"))
        write(self.path("img", "a.kvz"))
        work = self.path("work")
        cases = [("images", work, self.path("work", "images", "a.kvz")),
                 ("images/", work, self.path("work", "images", "a.kvz")),
                 ("images//", work, self.path("work", "images", "a.kvz")),
                 ("../img", work, work + "/../img/a.kvz"),
                 (self.path("img"), work, self.path("img", "a.kvz"))]
        for argument, cwd, reported in cases:
            with self.subTest(argument=argument):
                self.assert_complete(self.run_checker(argument, cwd=cwd), [ok_line(reported, 6)])
        self.assert_complete(self.run_checker(".", cwd=self.path("img")),
                             [ok_line(self.path("img") + "/./a.kvz", 6)])

    def test_working_directory_at_the_root(self):
        """Run in a chroot of a scratch directory, so the report lands there, not in /."""
        if os.geteuid() != 0 or shutil.which("ldd") is None:
            self.skipTest("needs root and ldd to build a chroot")
        if SANITIZED:
            self.skipTest("the sanitizer runtime needs /proc, which the chroot lacks")
        jail = self.path("jail")
        for library in re.findall(r"(/\S+) \(0x", subprocess.run(
                ["ldd", KVZBATCH], capture_output=True, text=True, check=True).stdout):
            os.makedirs(jail + os.path.dirname(library), exist_ok=True)
            shutil.copy(library, jail + library)
        os.makedirs(jail + "/bin")
        shutil.copy(KVZBATCH, jail + "/bin/kvzbatch")
        write(jail + "/img/a.kvz")

        def enter_jail():
            os.chroot(jail)
            os.chdir("/")
        completed = subprocess.run(["/bin/kvzbatch", "img"], preexec_fn=enter_jail,
                                   stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        self.assert_complete(Run(completed, jail), [ok_line("/img/a.kvz", 6)])

    def test_error_lines_end_like_ok_lines(self):
        write(self.path("img", "bad.kvz"), BROKEN)
        write(self.path("img", "good.kvz"))
        write(self.path("img", "odd.kvz"), stored(kvz_content(pixels=b"\x01\x02\x03\x04\x05")))
        write(self.path("img", "empty.kvz"), b"")
        expected = {"bad.kvz": error_line, "empty.kvz": error_line,
                    "good.kvz": lambda p: ok_line(p, 6), "odd.kvz": lambda p: ok_line(p, 4)}
        lines = [expected[os.path.basename(p)](p) for p in walk_order(self.path("img"))]
        self.assert_complete(self.run_checker("img"), lines)

    def test_a_new_run_replaces_the_earlier_report(self):
        write(self.path("img", "a.kvz"))
        write(self.path(REPORT), b"x" * 10000)
        self.assert_complete(self.run_checker("img"), [ok_line(self.path("img", "a.kvz"), 6)])

    def test_stream_that_outgrows_twelve_times_its_file(self):
        header = kvz_content(width=130, height=100, pixels=b"")
        write(self.path("img", "rle.kvz"), run_length_of_runs(header, 200))  # 26,000 pixel bytes
        self.assertLess(12 * os.path.getsize(self.path("img", "rle.kvz")) + 512, 26028)
        self.assert_complete(self.run_checker("img"), [ok_line(self.path("img", "rle.kvz"), 26000)])

    def test_file_too_large_to_decode_is_invalid_unread(self):
        os.makedirs(self.path("img"))
        with open(self.path("img", "huge.kvz"), "wb") as f:
            f.truncate(357913899)  # sparse
        self.assert_complete(self.run_checker("img"), [error_line(self.path("img", "huge.kvz"))])


class Samples(CheckerTest):
    def test_every_sample_gets_the_verdict_its_readme_gives(self):
        samples = os.environ.get("KVZ_SAMPLES")
        if not samples:
            self.skipTest("KVZ_SAMPLES names no folder")
        verdicts = {}
        with open(os.path.join(samples, "README.md"), encoding="utf-8") as readme:
            for row in readme:
                cells = [cell.strip() for cell in row.strip().strip("|").split("|")]
                if len(cells) == 3 and cells[0].endswith(".kvz"):
                    verdicts[cells[0]] = cells[2]
        self.assertGreaterEqual(len(verdicts), 10)
        lines = [f"{path}: {verdicts[os.path.relpath(path, samples)]}\r\n".encode()
                 for path in walk_order(samples)]
        self.assert_complete(self.run_checker(samples), lines)


class Prompt(CheckerTest):
    def test_reads_one_character_and_no_more(self):
        write(self.path("img", "a.kvz"))
        process = subprocess.Popen([KVZBATCH, "img"], cwd=self.root, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        process.stdin.write(b"x")
        process.stdin.flush()  # kept open: only the one character ends the wait
        try:
            stdout, _ = process.communicate(timeout=60)
        finally:
            process.kill()
        self.assertEqual((stdout, process.returncode), (summary(1), 0))

    def test_closed_standard_input_ends_at_once(self):
        write(self.path("img", "a.kvz"))
        completed = subprocess.run([KVZBATCH, "img"], cwd=self.root, capture_output=True,
                                   timeout=60, preexec_fn=lambda: os.close(0))
        self.assertEqual((completed.stdout, completed.returncode), (summary(1), 0))


class WalkProblems(CheckerTest):
    def test_directory_link_back_to_an_ancestor_is_not_entered(self):
        write(self.path("img", "sub", "a.kvz"))
        os.symlink("..", self.path("img", "sub", "up"))
        os.symlink(".", self.path("img", "self"))
        run = self.run_checker("img")
        self.assertEqual(sorted(run.stderr.splitlines()), [
            b"not entering img/self: it leads back to img",
            b"not entering img/sub/up: it leads back to img"])
        self.assertEqual((run.stdout, run.code), (summary(1), 1))
        self.assertEqual(run.report, ok_line(self.path("img", "sub", "a.kvz"), 6))

    def test_a_directory_met_again_through_a_link_is_walked_once(self):
        write(self.path("img", "shared", "a.kvz"))
        os.makedirs(self.path("img", "x"))
        os.symlink("../shared", self.path("img", "x", "l1"))
        os.symlink("shared", self.path("img", "l2"))
        expected = walk_order(self.path("img"))
        self.assertEqual(len(expected), 1)
        first = os.path.relpath(os.path.dirname(expected[0]), self.root)
        others = sorted({"img/shared", "img/x/l1", "img/l2"} - {first})
        run = self.run_checker("img")
        # A notice: the files are all checked, and the exit code stays 0.
        self.assertEqual(sorted(run.stderr.decode().splitlines()),
                         [f"not entering {p}: it leads to {first}, walked already" for p in others])
        self.assertEqual((run.stdout, run.code), (summary(1), 0))
        self.assertEqual(run.report, ok_line(expected[0], 6))

    def test_dangling_link_named_like_a_kvz_file_gets_an_error_line(self):
        write(self.path("img", "a.kvz"))
        os.symlink("nowhere", self.path("img", "gone.kvz"))
        lines = [error_line(p) if p.endswith("gone.kvz") else ok_line(p, 6)
                 for p in walk_order(self.path("img"))]
        self.assert_complete(self.run_checker("img"), lines)

    def test_unreadable_directory_is_reported_and_the_walk_goes_on(self):
        write(self.path("img", "a.kvz"))
        write(self.path("img", "locked", "hidden.kvz"))
        write(self.path("img", "open", "b.kvz"))
        expected = [p for p in walk_order(self.path("img")) if "locked" not in p]
        os.chmod(self.path("img", "locked"), 0)
        run = self.run_unprivileged("img")
        self.assertEqual(run.stderr, b"cannot list directory img/locked: Permission denied\n")
        self.assertEqual((run.stdout, run.code), (summary(2), 1))
        self.assertEqual(run.report, b"".join(ok_line(p, 6) for p in expected))

    def test_unreadable_top_directory_has_no_files(self):
        write(self.path("img", "a.kvz"))
        os.chmod(self.path("img"), 0)
        run = self.run_unprivileged("img")
        self.assertEqual(run.stderr, b"cannot list directory img: Permission denied\n"
                                     b"there aren't any KVZ files in the target directory.\n")
        self.assertEqual((run.stdout, run.code, run.report), (PROMPT, 1, None))

    def test_unreadable_file_gets_an_error_line(self):
        write(self.path("img", "a.kvz"))
        os.chmod(self.path("img", "a.kvz"), 0)
        run = self.run_unprivileged("img")
        self.assertEqual(run.stderr, b"")
        self.assertEqual((run.stdout, run.code), (summary(1), 0))
        self.assertEqual(run.report, error_line(self.path("img", "a.kvz")))


class WorkingDirectory(CheckerTest):
    def test_one_that_cannot_be_named_is_told_and_the_run_goes_on(self):
        """Deeper than the system names in one step, below a directory that may be entered
        but not read: the working directory has no path to give, and the report names
        each file as it was found."""
        write(self.path("img", "a.kvz"))
        name = "d" * 200
        deep = os.open(self.root, os.O_RDONLY | os.O_DIRECTORY)
        for _ in range(25):
            os.mkdir(name, dir_fd=deep)
            below = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=deep)
            os.close(deep)
            deep = below
        self.addCleanup(os.close, deep)
        # Past the reach of path names; rm and chown walk by descriptors.
        self.addCleanup(subprocess.run, ["rm", "-rf", self.path(name)], check=True)
        command = [KVZBATCH]
        if os.geteuid() == 0:  # root reads every directory: the run drops to nobody
            if shutil.which("setpriv") is None:
                self.skipTest("setpriv is needed to drop root")
            command = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                       self.path("bin", "kvzbatch")]
            os.makedirs(self.path("bin"))
            shutil.copy(KVZBATCH, command[-1])
            subprocess.run(["chown", "-R", f"{NOBODY}:{NOBODY}", self.root], check=True)
        os.chmod(self.path(name), 0o311)
        relative = "../" * 25 + "img"
        completed = subprocess.run(command + [relative], preexec_fn=lambda: os.fchdir(deep),
                                   pass_fds=[deep], stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=120)
        self.assertEqual(completed.stderr, b"cannot name the working directory: Permission "
                                           b"denied; the report names files as found\n")
        self.assertEqual((completed.stdout, completed.returncode), (summary(1), 0))
        report = os.open(REPORT, os.O_RDONLY, dir_fd=deep)
        self.addCleanup(os.close, report)
        self.assertEqual(os.read(report, 1 << 16), ok_line(relative + "/a.kvz", 6))


# An address-space limit under which a run starts and checks files of any size, but the
# walk cannot hold the listing of a directory of 100,000 long names.
WALK_MEMORY_KIB = 24000


def tree_whose_walk_runs_out(root, files=6):
    """Directories with one valid file each under root/img, and one of 100,000 long names that
    the walk cannot list under WALK_MEMORY_KIB, named so that the walk meets it after at least
    one file; returns the paths of the files met before it, in walk order."""
    img = os.path.join(root, "img")
    for i in range(files):
        write(os.path.join(img, f"d{i}", "a.kvz"))
    for attempt in range(100):  # listing order is the file system's: find a name that comes late
        many = os.path.join(img, f"many{attempt}")
        os.mkdir(many)
        if os.listdir(img)[0] != os.path.basename(many):
            break
        os.rmdir(many)
    for i in range(100000):
        os.close(os.open(os.path.join(many, f"{i:0100d}.kvz"), os.O_CREAT | os.O_WRONLY))
    order = [name for name in os.listdir(img)]
    before = order[:order.index(os.path.basename(many))]
    return [os.path.join(img, name, "a.kvz") for name in before]


class MemoryExhaustion(CheckerTest):
    def test_ends_the_run_and_keeps_the_lines_written(self):
        """Memory that runs out in the middle of the walk ends the run there: the lines of the
        files found before stay, with no summary and no prompt."""
        if SANITIZED:
            self.skipTest("the sanitizer runtime cannot start under an address-space limit")
        before = tree_whose_walk_runs_out(self.root)
        completed = subprocess.run(["sh", "-c", f'ulimit -v {WALK_MEMORY_KIB}; exec "$0" img',
                                    KVZBATCH], cwd=self.root, capture_output=True,
                                   stdin=subprocess.DEVNULL, timeout=120)
        run = Run(completed, self.root)
        self.assertEqual((run.stdout, run.stderr, run.code),
                         (b"", b"Error: Memory is not enough.\n", 1))
        self.assertEqual(run.report, b"".join(ok_line(p, 6) for p in before))


if __name__ == "__main__":
    unittest.main(verbosity=2)
