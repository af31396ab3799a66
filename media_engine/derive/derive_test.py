#!/usr/bin/env python3
"""The archive derivation on a small fixture release (a few C files built into
an archive the way the recipe says), and the gate on the real engine source when
VELA_ENGINE_RECIPE names the build's recipe."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import derive  # noqa: E402

FIXTURE_SOURCES = {
    # Two members of one name, defining different symbols.
    "src/a/twin.c": "int twin_a(void) { return 1; }\n",
    "src/b/twin.c": "int twin_b(void) { return 2; }\n",
    "src/inc/shared.h": "#define SHARED_VALUE 7\n",
    "src/user_one.c": '#include "inc/shared.h"\nint user_one(void) { return SHARED_VALUE; }\n',
    "src/user_two.c": '#include "inc/shared.h"\nint user_two(void) { return SHARED_VALUE + 1; }\n',
    # The asserts make NDEBUG change the object.
    "src/checked.c": "#include <assert.h>\nint checked(int v) { assert(v > 0); return v * 3; }\n",
    "src/extra.c": "int extra_feature(void) { return 42; }\n",
}
ARCHIVE_FILES = ["src/a/twin.c", "src/b/twin.c", "src/user_one.c", "src/user_two.c", "src/checked.c"]


def unified_patch(rel, old, new):
    """A one-hunk patch replacing a whole (short) file."""
    old_lines, new_lines = old.splitlines(), new.splitlines()
    out = ["--- a/%s" % rel, "+++ b/%s" % rel,
           "@@ -1,%d +1,%d @@" % (len(old_lines), len(new_lines))]
    out += ["-" + line for line in old_lines] + ["+" + line for line in new_lines]
    return "\n".join(out) + "\n"


class Release:
    """A fixture release: sources, an archive built from them, a recipe."""

    def __init__(self, root, archive_files=ARCHIVE_FILES, build_defines=(), recipe_defines=()):
        self.root = root
        self.source = os.path.join(root, "release")
        self.state = os.path.join(root, "state")
        self.patches = os.path.join(root, "patches")
        os.makedirs(self.patches)
        for rel, text in FIXTURE_SOURCES.items():
            path = os.path.join(self.source, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        self.archive = os.path.join(root, "libfixture.a")
        self.recipe = {
            "source_root": self.source, "overlay_root": os.path.join(self.state, "overlay"),
            "archive": self.archive, "cc": "gcc", "cxx": "g++", "ar": "ar", "nm": "nm",
            "defines": ["FIXTURE_BUILD=1"] + list(build_defines), "include_dirs": ["src"],
            "c_flags": ["-g", "-O2"], "cxx_flags": ["-g", "-O2"],
            "strip": ["strip", "--strip-debug", "--remove-section=.comment", "--enable-deterministic-archives"],
            "pic_flags": ["-fPIC"],
        }
        objs = []
        build = os.path.join(root, "debian-build")
        for i, rel in enumerate(archive_files):
            obj = os.path.join(build, str(i), derive.member_name(rel))
            os.makedirs(os.path.dirname(obj))
            derive.run(derive.compile_command(self.recipe, rel, os.path.join(self.source, rel), obj, overlay=False))
            derive.run(self.recipe["strip"] + [obj])
            objs.append(obj)
        derive.run(["ar", "qcD", self.archive] + objs)
        # What the build says Debian used (differs from the truth when planted).
        self.recipe["defines"] = ["FIXTURE_BUILD=1"] + list(recipe_defines)
        self.recipe_path = os.path.join(root, "recipe.json")
        with open(self.recipe_path, "w") as f:
            json.dump(self.recipe, f)

    def add_patch(self, name, text):
        with open(os.path.join(self.patches, name), "w") as f:
            f.write(text)

    def run(self, members_text, drop=()):
        """prepare, gate, compile the members, derive; returns the archive."""
        members_file = os.path.join(self.root, "members")
        with open(members_file, "w") as f:
            f.write(members_text)
        objects_dir = os.path.join(self.state, "objects")
        members = derive.prepare(self.recipe, members_file, self.patches, objects_dir, self.state,
                                 os.path.join(self.root, "members.cmake"))
        derive.gate(self.recipe, members, os.path.join(self.state, "gate"), self.state)
        objects = []
        for m in members:
            os.makedirs(os.path.dirname(m["object"]), exist_ok=True)
            derive.run(derive.compile_command(self.recipe, m["source"], m["compile_path"], m["object"],
                                              m["define_edits"], pic=True))
            objects.append(m["object"])
        out = os.path.join(self.root, "derived.a")
        derive.derive(self.recipe, members, objects, list(drop), self.state, out)
        return out


def defined(archive):
    return derive.strong_symbols("nm", archive)


class DeriveFixtureTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="derive-test-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_replaces_patched_member_adds_new_one_and_keeps_the_rest(self):
        rel = Release(self.dir)
        rel.add_patch("0001-checked.patch", unified_patch(
            "src/checked.c", FIXTURE_SOURCES["src/checked.c"],
            "#include <assert.h>\nint checked(int v) { assert(v > 0); return v * 5; }\n"
            "int checked_hook(void) { return 1; }\n"))
        out = rel.run("replace src/b/twin.c +TWIN_REBUILT\nadd src/extra.c\n", drop=["user_two.c.o"])
        names = derive.archive_members("ar", out)
        self.assertEqual(sorted(names), sorted(["twin.c.o", "twin.c.o", "user_one.c.o", "checked.c.o",
                                                "extra.c.o"]))
        syms = defined(out)
        self.assertTrue({"twin_a", "twin_b", "user_one", "checked", "checked_hook", "extra_feature"} <= syms)
        self.assertNotIn("user_two", syms)
        # The rebuilt twin is the b one, built with the changed define and -fPIC.
        with open(os.path.join(rel.state, "instances.json")) as f:
            self.assertEqual(json.load(f)["src/b/twin.c"], 2)
        # The overlay holds the patched copy only; the release is untouched.
        with open(os.path.join(rel.source, "src/checked.c")) as f:
            self.assertEqual(f.read(), FIXTURE_SOURCES["src/checked.c"])
        with open(os.path.join(rel.recipe["overlay_root"], "src/checked.c")) as f:
            self.assertIn("v * 5", f.read())

    def test_gate_and_symbol_failures(self):
        # (name, how the fixture is made, members, patches, words the error must contain)
        same_twins = {"src/b/twin.c": FIXTURE_SOURCES["src/a/twin.c"]}
        cases = [
            ("missing member", {}, "replace src/extra.c\n", [], ["no member extra.c.o"]),
            ("ambiguous duplicate", {"sources": same_twins}, "replace src/a/twin.c\n", [], ["ambiguous"]),
            ("planted wrong flag", {"recipe_defines": ["NDEBUG"]}, "replace src/checked.c\n", [],
             ["src/checked.c", "differs from member checked.c.o"]),
            ("strong symbol lost", {}, "", [("0001.patch", unified_patch(
                "src/user_one.c", FIXTURE_SOURCES["src/user_one.c"], "int user_one_renamed(void) { return 1; }\n"))],
             ["no longer defines", "user_one"]),
            ("addition clashes", {}, "add src/extra.c\n", [("0001.patch", unified_patch(
                "src/extra.c", FIXTURE_SOURCES["src/extra.c"], "int user_two(void) { return 9; }\n"))],
             ["user_two", "also defined by archive member(s) user_two.c.o"]),
            ("header patch without its includers", {}, "replace src/user_one.c\n", [("0001.patch", unified_patch(
                "src/inc/shared.h", FIXTURE_SOURCES["src/inc/shared.h"], "#define SHARED_VALUE 8\n"))],
             ["src/user_two.c (includes src/inc/shared.h)"]),
        ]
        for name, fixture, members, patches, words in cases:
            with self.subTest(name):
                root = os.path.join(self.dir, name.replace(" ", "_"))
                os.makedirs(root)
                saved = dict(FIXTURE_SOURCES)
                FIXTURE_SOURCES.update(fixture.get("sources", {}))
                try:
                    rel = Release(root, recipe_defines=fixture.get("recipe_defines", ()))
                finally:
                    FIXTURE_SOURCES.clear()
                    FIXTURE_SOURCES.update(saved)
                for pname, text in patches:
                    rel.add_patch(pname, text)
                with self.assertRaises(derive.DeriveError) as err:
                    rel.run(members)
                for w in words:
                    self.assertIn(w, str(err.exception))
                self.assertFalse(os.path.exists(os.path.join(root, "derived.a")))

    def test_header_patch_with_every_includer_rebuilt_passes(self):
        rel = Release(self.dir)
        rel.add_patch("0001.patch", unified_patch(
            "src/inc/shared.h", FIXTURE_SOURCES["src/inc/shared.h"], "#define SHARED_VALUE 8\n"))
        out = rel.run("replace src/user_one.c\nreplace src/user_two.c\n")
        self.assertTrue({"user_one", "user_two"} <= defined(out))

    def test_members_depend_on_the_patched_headers_they_include(self):
        # An includer built before its header was patched has a depfile that
        # names the source tree's header, which never changes: only the
        # member list's header dependency makes it build again.
        rel = Release(self.dir)
        rel.add_patch("0001.patch", unified_patch(
            "src/inc/shared.h", FIXTURE_SOURCES["src/inc/shared.h"], "#define SHARED_VALUE 8\n"))
        rel.run("replace src/user_one.c\nreplace src/user_two.c\nreplace src/checked.c\n")
        with open(os.path.join(self.dir, "members.cmake")) as f:
            text = f.read()
        sources = dict(re.findall(r"set\(VELA_ENGINE_MEMBER_(\d+)_SOURCE (.*)\)", text))
        headers = dict(re.findall(r"set\(VELA_ENGINE_MEMBER_(\d+)_HEADERS ?(.*)\)", text))
        overlay_header = os.path.join(rel.recipe["overlay_root"], "src/inc/shared.h")
        by_source = {sources[i].strip('"'): headers[i] for i in sources}
        self.assertEqual(set(by_source), {"src/user_one.c", "src/user_two.c", "src/checked.c"})
        for source, deps in by_source.items():
            with self.subTest(source=source):
                if source == "src/checked.c":
                    self.assertEqual(deps.strip(), "")
                else:
                    self.assertIn(overlay_header, deps)

    def test_header_includer_scan_is_kept_until_a_source_changes(self):
        rel = Release(self.dir)
        rel.add_patch("0001.patch", unified_patch(
            "src/inc/shared.h", FIXTURE_SOURCES["src/inc/shared.h"], "#define SHARED_VALUE 8\n"))
        members = "replace src/user_one.c\nreplace src/user_two.c\n"
        real_run = derive.run
        scans = []

        def counting_run(cmd, *args, **kwargs):
            if "-MM" in cmd:
                scans.append(cmd[-1])
            return real_run(cmd, *args, **kwargs)

        with mock.patch.object(derive, "run", counting_run):
            rel.run(members)
            self.assertEqual(len(scans), len(ARCHIVE_FILES))
            del scans[:]
            rel.run(members)
            self.assertEqual(scans, [])
            # A source of the release now includes the header too: scanned
            # again, and refused until it is rebuilt.
            with open(os.path.join(rel.source, "src/checked.c"), "w") as f:
                f.write('#include "inc/shared.h"\n' + FIXTURE_SOURCES["src/checked.c"])
            with self.assertRaises(derive.DeriveError) as err:
                rel.run(members)
            self.assertIn("src/checked.c (includes src/inc/shared.h)", str(err.exception))
            self.assertEqual(len(scans), len(ARCHIVE_FILES))

    def test_an_unchanged_member_list_keeps_its_file_time(self):
        # The archive's build step depends on the list: a configure that
        # rewrote it derived the archive again and relinked every program.
        rel = Release(self.dir)
        rel.run("replace src/checked.c\n")
        listed = os.path.join(rel.state, "members.json")
        first = os.stat(listed).st_mtime_ns
        time.sleep(0.01)
        rel.run("replace src/checked.c\n")
        self.assertEqual(os.stat(listed).st_mtime_ns, first)
        rel.run("replace src/checked.c\nadd src/extra.c\n")
        self.assertNotEqual(os.stat(listed).st_mtime_ns, first)

    def test_gate_result_is_cached_until_the_source_changes(self):
        rel = Release(self.dir)
        rel.run("replace src/checked.c\n")
        stamp = os.path.join(rel.state, "gate", "src_checked.c", "gate.ok")
        first = os.path.getmtime(stamp)
        rel.run("replace src/checked.c\n")
        self.assertEqual(os.path.getmtime(stamp), first)
        # The release's file changes: the gate compiles again and now fails.
        with open(os.path.join(rel.source, "src/checked.c"), "a") as f:
            f.write("int checked_more(void) { return 0; }\n")
        with self.assertRaises(derive.DeriveError):
            rel.run("replace src/checked.c\n")


class WorkersTest(unittest.TestCase):
    """The compiles run at once: the CPUs the process may use, capped by
    VELA_JOBS when it is a positive number."""

    def test_cpus_of_the_affinity_capped_by_the_jobs(self):
        cases = (
            ({0, 1, 2}, None, 3),
            ({0, 1, 2}, "2", 2),
            ({0, 1, 2}, "8", 3),
            ({5}, "3", 1),
            ({0, 1, 2}, "0", 3),
            ({0, 1, 2}, "many", 3),
        )
        for cpus, jobs, expected in cases:
            env = {k: v for k, v in os.environ.items() if k != "VELA_JOBS"}
            if jobs is not None:
                env["VELA_JOBS"] = jobs
            with self.subTest(cpus=cpus, jobs=jobs), \
                    mock.patch.dict(os.environ, env, clear=True), \
                    mock.patch.object(os, "sched_getaffinity", return_value=cpus), \
                    mock.patch.object(os, "cpu_count", return_value=64):
                self.assertEqual(derive.workers(), expected)


@unittest.skipUnless(os.environ.get("VELA_ENGINE_RECIPE"), "VELA_ENGINE_RECIPE not set")
class EngineGateTest(unittest.TestCase):
    """The real release: its flags give the archive's bytes, NDEBUG does not."""

    def test_real_member_passes_and_ndebug_is_caught(self):
        with open(os.environ["VELA_ENGINE_RECIPE"]) as f:
            recipe = json.load(f)
        member = {"kind": "replace", "source": "src/modules/audio_device/audio_device_impl.cc"}
        for planted, ok in (([], True), (["NDEBUG"], False)):
            with self.subTest(planted=planted), tempfile.TemporaryDirectory() as work:
                s = dict(recipe, defines=recipe["defines"] + planted)
                if ok:
                    self.assertEqual(derive.gate_one(s, member, work), 1)
                else:
                    with self.assertRaises(derive.DeriveError) as err:
                        derive.gate_one(s, member, work)
                    self.assertIn("audio_device_impl.cc", str(err.exception))


if __name__ == "__main__":
    unittest.main()
