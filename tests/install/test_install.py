"""Installing: `cmake --install` into a scratch prefix, the manual pages as man renders them,
and the Debian package built with cpack and installed by dpkg into a scratch root, each
installed program run on the samples and on a tree with known verdicts."""

import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from kvzfiles import kvz_content, stored  # noqa: E402

BUILD = os.environ["KVZ_BUILD_DIR"]
SOURCE = os.environ["KVZ_SOURCE_DIR"]
VERSION = os.environ["KVZ_VERSION"]
KVZBATCH = os.environ["KVZBATCH"]
KVZ2BMP = os.environ["KVZ2BMP"]
KVZINFO = os.environ["KVZINFO"]
KVZGALLERY = os.environ["KVZGALLERY"]
KVZMAKE = os.environ["KVZMAKE"]
SAMPLES = os.environ["KVZ_SAMPLES"]
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
CPACK = os.environ.get("CPACK_COMMAND", "cpack")
REPORT = "kvzbatchreport.txt"
PROGRAMS = ["kvzbatch", "kvz2bmp", "kvzinfo", "kvzgallery", "kvzmake"]
PAGES = PROGRAMS
INSTALLED = ([f"bin/{p}" for p in PROGRAMS] + [f"share/man/man1/{p}.1.gz" for p in PROGRAMS] +
             ["share/doc/kvzbatch/copyright"])

VALID = stored(kvz_content(pixels=b"\x1f\x00\xe0\x03\x00\x7c"))  # 3 pixels: 6 bytes
BROKEN = b"\x10\x40\x00\x00\x00\x41"  # LZ77 that ends long before its 64 bytes


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, timeout=300, **kwargs)


def files_below(top):
    return sorted(os.path.relpath(os.path.join(d, f), top)
                  for d, _, names in os.walk(top) for f in names)


def kvz_files_below(top):
    return [f for f in files_below(top) if os.path.splitext("x" + os.path.basename(f))[1] == ".kvz"]


class Scratch(unittest.TestCase):
    def setUp(self):
        self.scratch = os.path.realpath(tempfile.mkdtemp(prefix="kvzbatch-install-"))
        self.addCleanup(shutil.rmtree, self.scratch)

    def path(self, *parts):
        return os.path.join(self.scratch, *parts)

    def fresh_directory(self):
        return tempfile.mkdtemp(dir=self.scratch)

    def checker_run(self, program, directory):
        """Exit code, standard output and error, and the report of one run in a directory of
        its own."""
        cwd = self.fresh_directory()
        completed = run([program, directory], cwd=cwd, stdin=subprocess.DEVNULL)
        with open(os.path.join(cwd, REPORT), "rb") as f:
            return completed.returncode, completed.stdout, completed.stderr, f.read()

    def assert_programs_work(self, bindir):
        """The installed programs give the built ones' results, on the samples and on a
        small tree whose verdicts are known."""
        tree = self.fresh_directory()
        for name, data in [("good.kvz", VALID), ("bad.kvz", BROKEN)]:
            with open(os.path.join(tree, name), "wb") as f:
                f.write(data)
        code, stdout, stderr, report = self.checker_run(os.path.join(bindir, "kvzbatch"), tree)
        self.assertEqual((code, stderr), (0, b""))
        self.assertEqual(stdout, b"2 KVZ files reported to kvzbatchreport.txt\n"
                                 b"Press anything to exit...\n")
        self.assertEqual(sorted(report.split(b"\r\n")), [
            b"", f"{tree}/bad.kvz: 0 bytes [ERROR - INVALID]".encode(),
            f"{tree}/good.kvz: 6 bytes [OK]".encode()])

        samples = os.path.realpath(SAMPLES)
        if kvz_files_below(samples):
            installed = self.checker_run(os.path.join(bindir, "kvzbatch"), samples)
            self.assertEqual(installed, self.checker_run(KVZBATCH, samples))
            self.assertEqual(installed[3].count(b"\r\n"), len(kvz_files_below(samples)))

        bitmaps = []
        for program in [KVZ2BMP, os.path.join(bindir, "kvz2bmp")]:
            out = os.path.join(self.fresh_directory(), "picture.bmp")
            completed = run([program, os.path.join(tree, "good.kvz"), out])
            self.assertEqual((completed.returncode, completed.stderr), (0, b""))
            with open(out, "rb") as f:
                bitmaps.append(f.read())
        self.assertEqual(bitmaps[0][:2], b"BM")
        self.assertEqual(bitmaps[1], bitmaps[0])

        # The installed kvzmake makes the built one's file of that picture.
        made = []
        for program in [KVZMAKE, os.path.join(bindir, "kvzmake")]:
            picture = os.path.join(self.fresh_directory(), "picture.bmp")
            with open(picture, "wb") as f:
                f.write(bitmaps[0])
            out = os.path.join(os.path.dirname(picture), "made.kvz")
            completed = run([program, picture, out])
            self.assertEqual((completed.returncode, completed.stderr), (0, b""))
            with open(out, "rb") as f:
                made.append(f.read())
        self.assertEqual(made[1], made[0])

        for arguments in [[tree], ["--json", tree, SAMPLES]]:
            built = run([KVZINFO, *arguments])
            installed = run([os.path.join(bindir, "kvzinfo"), *arguments])
            self.assertEqual((installed.returncode, installed.stderr), (1, b""))
            self.assertEqual(installed.stdout, built.stdout)
        lines = sorted(run([os.path.join(bindir, "kvzinfo"), tree]).stdout.splitlines())
        self.assertRegex(lines[0], rf"^{re.escape(tree)}/bad\.kvz: INVALID truncated: ".encode())
        self.assertEqual(lines[1], f"{tree}/good.kvz: OK 2 x 1, no palette, 6 pixel bytes, stored, "
                                   "declared 34 bytes, decoded 34 bytes".encode())

        # The installed kvzgallery carries its page: the same gallery as the built one.
        galleries = []
        for program in [KVZGALLERY, os.path.join(bindir, "kvzgallery")]:
            out = os.path.join(self.fresh_directory(), "gallery")
            completed = run([program, tree, out])
            self.assertEqual((completed.returncode, completed.stderr), (0, b""))
            galleries.append({name: open(os.path.join(out, name), "rb").read()
                              for name in files_below(out)})
        self.assertIn("index.html", galleries[0])
        self.assertEqual(galleries[1], galleries[0])


class CmakeInstall(Scratch):
    def test_programs_and_pages_land_in_the_usual_places(self):
        destdir = self.path("dest")
        completed = run([CMAKE, "--install", BUILD, "--prefix", "/opt/kvz"],
                        env=dict(os.environ, DESTDIR=destdir))
        self.assertEqual(completed.returncode, 0, completed.stderr)
        prefix = os.path.join(destdir, "opt", "kvz")
        self.assertEqual(files_below(destdir), sorted("opt/kvz/" + f for f in INSTALLED))
        for program in PROGRAMS:
            self.assertTrue(os.access(os.path.join(prefix, "bin", program), os.X_OK))
        self.assert_programs_work(os.path.join(prefix, "bin"))


def rendered(page_path, width="80"):
    completed = run(["man", "-l", page_path],
                    env=dict(os.environ, MANPAGER="cat", PAGER="cat", MANWIDTH=width,
                             MAN_KEEP_FORMATTING="", LC_ALL="C.UTF-8"))
    return completed


def literals(source):
    """The string literals of a C++ source, comments left out, and the --help text (kHelp),
    which the page's SYNOPSIS and OPTIONS say in their own words."""
    with open(os.path.join(SOURCE, source)) as f:
        text = re.sub(r"//[^\n]*", "", f.read())
    text = re.sub(r"\bkHelp =.*?;\n", "", text, flags=re.S)
    return [bytes(m, "ascii").decode("unicode_escape") for m in re.findall(r'"((?:[^"\\]|\\.)*)"',
                                                                             text)]


def messages(source, keep):
    """Patterns for the messages in `source`: each literal that `keep` accepts, its printf
    conversions standing for one word of the page (a placeholder such as "path")."""
    patterns = []
    for literal in literals(source):
        if keep(literal):
            pieces = [re.escape(re.sub(r"\s+", " ", p)) for p in re.split(r"%[a-z]+", literal.strip())]
            patterns.append(r"\S+".join(pieces))
    return patterns


def ends_line(literal):
    return literal.endswith("\n")


REASON_CODES = ["too-large", "not-regular", "unreadable", "zero-length", "truncated",
                "bad-reference", "bad-tree", "short-header", "short-palette", "bad-magic"]

# What each page must name: every message the program can write, taken from the sources so
# that a changed message without a changed page fails here.
MESSAGES = {
    "kvzbatch": (messages("kvzbatch/main.cpp", ends_line) + messages("cli/collect.cpp", ends_line) +
                 messages("codec/decode_stream.cpp", ends_line) +
                 messages("kvzbatch/progress.cpp", lambda s: s.startswith("checked ")) +
                 [re.escape("357,913,898")]),
    "kvz2bmp": (messages("kvz2bmp/main.cpp", lambda s: ends_line(s) or " " in s) +
                messages("cli/output_file.cpp", lambda s: " " in s) +
                messages("codec/decode_stream.cpp", ends_line)),
    "kvzgallery": (messages("kvzgallery/main.cpp", lambda s: ends_line(s) or "; not " in s) +
                   messages("cli/collect.cpp", ends_line)),
    "kvzmake": (messages("kvzmake/main.cpp", lambda s: " " in s and not s.endswith("\n")) +
                messages("cli/output_file.cpp", lambda s: " " in s)),
    "kvzinfo": (messages("kvzinfo/main.cpp", ends_line) + messages("cli/collect.cpp", ends_line) +
                [re.escape(code) for code in REASON_CODES]),
}


class ManualPages(Scratch):
    def test_installed_pages_render_without_warnings_and_name_every_message(self):
        destdir = self.path("dest")
        completed = run([CMAKE, "--install", BUILD, "--prefix", "/usr/local"],
                        env=dict(os.environ, DESTDIR=destdir))
        self.assertEqual(completed.returncode, 0, completed.stderr)
        for page in PAGES:
            with self.subTest(page=page):
                path = os.path.join(destdir, "usr/local/share/man/man1", page + ".1.gz")
                with gzip.open(path, "rt") as f:
                    source = f.read()
                self.assertNotIn("@", source)
                lint = run(["groff", "-man", "-Tutf8", "-ww", "-z"], input=source.encode())
                self.assertEqual((lint.returncode, lint.stderr), (0, b""))

                shown = rendered(path)
                self.assertEqual((shown.returncode, shown.stderr), (0, b""))
                text = shown.stdout.decode()
                self.assertTrue(text.startswith(f"{page.upper()}(1)"), text[:80])
                # The footer: source, the date the pages were made, the page.
                self.assertRegex(text, rf"\nkvzbatch {re.escape(VERSION)} +\d{{4}}-\d\d-\d\d +"
                                       rf"{page.upper()}\(1\)\n")
                for section in ["NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "DIAGNOSTICS"]:
                    self.assertIn(f"\n{section}\n", text)

                # One long line per paragraph, no hyphenation: messages stay whole.
                flat = run(["groff", "-man", "-Tutf8", "-rLL=2000n", "-rHY=0", "-P-cbou"],
                           input=source.encode()).stdout.decode()
                flat = re.sub(r"\s+", " ", flat.replace("\u2010", "-").replace("\u2212", "-"))
                for message in MESSAGES[page]:
                    self.assertRegex(flat, message)


class DebianRoot(Scratch):
    """Reading a package and installing it into a scratch root."""

    def cpack(self, out, *definitions):
        return run([CPACK, "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-G", "DEB",
                    "-B", out, *[a for d in definitions for a in ("-D", d)]])

    def build_package(self):
        out = self.path("package")
        completed = self.cpack(out)
        self.assertEqual(completed.returncode, 0, completed.stdout + completed.stderr)
        debs = [f for f in os.listdir(out) if f.endswith(".deb")]
        self.assertEqual(len(debs), 1, debs)
        return os.path.join(out, debs[0])

    def fields(self, deb):
        info = run(["dpkg-deb", "-f", deb]).stdout.decode()
        return dict(re.findall(r"^([A-Za-z-]+): (.*)$", info, re.M))

    def scratch_root(self, name, packages=()):
        """A root with its own dpkg database that holds the host's entries for `packages`,
        so dpkg checks dependencies against what this machine has without touching it."""
        root = self.path(name)
        admin = os.path.join(root, "var", "lib", "dpkg")
        for sub in ["info", "updates"]:
            os.makedirs(os.path.join(admin, sub))
        with open("/var/lib/dpkg/status") as f:
            stanzas = f.read().split("\n\n")
        kept = []
        for stanza in stanzas:
            match = re.search(r"^Package: (\S+)$", stanza, re.M)
            if match and match.group(1) in packages:
                kept.append(stanza.strip("\n"))
                arch = re.search(r"^Architecture: (\S+)$", stanza, re.M).group(1)
                for listed in [match.group(1), f"{match.group(1)}:{arch}"]:
                    open(os.path.join(admin, "info", listed + ".list"), "w").close()
        with open(os.path.join(admin, "status"), "w") as f:
            f.write("\n\n".join(kept) + "\n" if kept else "")
        return root

    def dpkg(self, root, *args):
        force = [] if os.geteuid() == 0 else ["--force-not-root"]
        return run(["dpkg", *force, f"--root={root}", f"--log={root}/dpkg.log", *args],
                   env=dict(os.environ, HOME=self.scratch))


class DebianPackage(DebianRoot):
    def test_no_package_without_the_tools_for_its_dependencies_or_without_them(self):
        # The Debian generator's own variables for the tools, as cpack would find them on a
        # machine without them, or with a dpkg-shlibdeps that finds no library.
        fake = self.path("dpkg-shlibdeps")
        with open(fake, "w") as f:
            f.write("#!/bin/sh\necho 'shlibs:Depends='\n")
        os.chmod(fake, 0o755)
        missing = self.path("nowhere", "tool")
        cases = [
            ("no dpkg-shlibdeps", [f"SHLIBDEPS_EXECUTABLE={missing}"],
             rb"needs dpkg-shlibdeps, from the Debian package\s+dpkg-dev"),
            ("no file", [f"FILE_EXECUTABLE={missing}"],
             rb"needs file, from the Debian package\s+file"),
            ("no Depends found", [f"SHLIBDEPS_EXECUTABLE={fake}"],
             rb"declares no\s+dependencies"),
        ]
        for name, definitions, message in cases:
            with self.subTest(name):
                out = self.path(name.replace(" ", "-"))
                completed = self.cpack(out, *definitions)
                self.assertNotEqual(completed.returncode, 0)
                self.assertRegex(completed.stdout + completed.stderr, message)
                self.assertEqual([f for f in files_below(out) if f.endswith(".deb")]
                                 if os.path.exists(out) else [], [])

    def test_package_declares_its_dependencies_and_installs_cleanly(self):
        if shutil.which("dpkg") is None:
            self.skipTest("needs dpkg")
        deb = self.build_package()
        fields = self.fields(deb)
        self.assertEqual((fields["Package"], fields["Version"]), ("kvzbatch", VERSION))
        self.assertRegex(fields["Maintainer"], r"^[^<>]+ <[^<>@]+@[^<>]+>$")
        depends = [re.split(r"[ (:]", alt.strip())[0]
                   for dep in fields["Depends"].split(",") for alt in dep.split("|")]
        for library in ["libc6", "libstdc++6"]:
            self.assertIn(library, depends)
        self.assertFalse(any(d.startswith("libboost") for d in depends), depends)

        contents = run(["dpkg-deb", "-c", deb]).stdout.decode().splitlines()
        listed = sorted(line.split()[-1] for line in contents if not line.endswith("/"))
        self.assertEqual(listed, sorted("./usr/" + f for f in INSTALLED))

        bare = self.scratch_root("bare")
        refused = self.dpkg(bare, "-i", deb)
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn(b"dependency problems", refused.stderr)
        for dependency in depends:
            self.assertIn(f"kvzbatch depends on {dependency}".encode(), refused.stderr)

        root = self.scratch_root("root", set(depends))
        # Past any path-exclude of the host's dpkg configuration (slim images drop manuals).
        installed = self.dpkg(root, "--path-include=/*", "-i", deb)
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        self.assertNotRegex(installed.stderr.decode(), r"warning|error", installed.stderr)
        status = self.dpkg(root, "-s", "kvzbatch")
        self.assertIn(b"Status: install ok installed", status.stdout)
        self.assert_programs_work(os.path.join(root, "usr", "bin"))
        self.assertEqual((rendered(os.path.join(root, "usr/share/man/man1/kvzbatch.1.gz"))
                          .returncode), 0)

        removed = self.dpkg(root, "-r", "kvzbatch")
        self.assertEqual(removed.returncode, 0, removed.stderr)
        self.assertEqual([f for f in files_below(root) if f.startswith("usr")], [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
