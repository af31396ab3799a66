#!/usr/bin/env python3
"""Checks the tree's layout rules and prints every breach; exits 1 on any.

  check_layout.py ROOT        check the tree at ROOT
  check_layout.py --self-test check the checker on small trees of its own

The rules:
  fragment    no *.cmake file under sdk/ or src/: a module's sources are
              listed in its own folder's CMakeLists.txt.
  guard       no include(... OPTIONAL) and no if(EXISTS ...) on a path of
              the source tree in any CMake file outside cmake/ (whose helpers
              look for the system's tools): every folder and source of the
              tree is built, so a missing one fails the configure.
  public      a public header (include/) includes only public headers.
  testing     library code does not include a header of testing/ or demo/.
  layer       library code includes only folders of its own layer or lower
              ones, as the table between <!-- layers --> and <!-- /layers -->
              of docs/architecture.md orders them; a file in a folder the
              table does not name is a breach too.

Library code is every C/C++ source of the library folders that is not test
code, and every header such a source includes, directly or through other
headers. Test code is a source whose name has one of the words test, bench,
fuzz, fuzzer, e2e, fake, fakes, mock, mocks (foo_test.cc, foo_test_util.cc,
fake_link.cc), or that lies under a fuzz/ or e2e/ folder; a header included
only by test code is a test helper. testing/ (the test bed) and demo/ are no
layer: their code may include any folder, and no library code includes them.
"""

import os
import re
import sys
import tempfile

SOURCE_EXTENSIONS = (".c", ".cc", ".cpp", ".cxx")
HEADER_EXTENSIONS = (".h", ".hh", ".hpp", ".inc", ".ipp")
TEST_BED = ("testing/", "demo/")
# Folders of the tree that hold no C/C++ of a module.
NOT_MODULES = ("cmake/", "scripts/", "docs/", ".git/", ".ci/")
TEST_WORDS = {"test", "bench", "fuzz", "fuzzer", "e2e", "fake", "fakes", "mock", "mocks"}
TEST_FOLDERS = {"fuzz", "e2e"}

INCLUDE_RE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"]+)"', re.M)
# CMake: a comment runs from an unquoted # to the end of its line.
CMAKE_COMMENT_RE = re.compile(r'#[^\n]*')
OPTIONAL_INCLUDE_RE = re.compile(r'\binclude\s*\([^)]*\bOPTIONAL\b', re.I)
IF_EXISTS_RE = re.compile(r'\b(?:else)?if\s*\(([^)]*)\)', re.I)
EXISTS_ARG_RE = re.compile(r'\bEXISTS\s+("?)([^\s")]+)')
TREE_PATH_RE = re.compile(r'^\$\{(CMAKE_CURRENT_SOURCE_DIR|CMAKE_SOURCE_DIR|PROJECT_SOURCE_DIR|'
                          r'CMAKE_CURRENT_LIST_DIR|[A-Za-z0-9_]*_SOURCE_DIR)\}')


class Layers:
    """The layer table: folder prefixes ("sdk/base/") and their layer."""

    def __init__(self, rows):
        self.rows = rows  # [(layer, folder)]

    def of(self, path):
        """(layer, folder) of the longest table folder holding path, or None."""
        best = None
        for layer, folder in self.rows:
            if path.startswith(folder) and (best is None or len(folder) > len(best[1])):
                best = (layer, folder)
        return best


def read_layers(architecture_md):
    """Parses the marked table; returns (Layers, errors)."""
    try:
        text = open(architecture_md, encoding="utf-8").read()
    except OSError as e:
        return None, [f"layer: cannot read {architecture_md}: {e.strerror}"]
    m = re.search(r'^<!-- layers -->\n(.*?)^<!-- /layers -->', text, re.M | re.S)
    if not m:
        return None, [f"layer: {architecture_md} has no <!-- layers --> ... <!-- /layers --> block"]
    rows, errors, seen, last = [], [], {}, None
    for line in m.group(1).splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if not line.strip().startswith("|") or len(cells) != 2:
            continue
        if cells[0] == "layer" or set(cells[0]) <= set("-: "):
            continue
        if not cells[0].isdigit():
            errors.append(f"layer: the table's row '{line.strip()}' has no layer number")
            continue
        layer = int(cells[0])
        if last is not None and layer <= last:
            errors.append(f"layer: the table's layers are not in rising order at {layer}")
        last = layer
        folders = re.findall(r'`([^`]+)`', cells[1])
        if not folders:
            errors.append(f"layer: the table's layer {layer} names no folder")
        for folder in folders:
            if not folder.endswith("/"):
                errors.append(f"layer: the table's folder '{folder}' does not end in /")
                folder += "/"
            if folder in seen:
                errors.append(f"layer: the table names {folder} twice")
            seen[folder] = layer
            rows.append((layer, folder))
    if not rows:
        errors.append("layer: the layer table names no folder")
    return Layers(rows), errors


def is_test_source(rel):
    parts = rel.split("/")
    if any(p in TEST_FOLDERS for p in parts[:-1]):
        return True
    stem = os.path.splitext(parts[-1])[0]
    return any(w in TEST_WORDS for w in stem.split("_"))


def walk(root):
    """Relative paths of the tree's files, without build folders."""
    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = os.path.relpath(dirpath, root)
        rel_dir = "" if rel_dir == "." else rel_dir + "/"
        # A CMake build folder (any name) is no part of the sources.
        dirnames[:] = sorted(d for d in dirnames
                             if not d.startswith(".") and
                             not os.path.exists(os.path.join(dirpath, d, "CMakeCache.txt")))
        for f in sorted(filenames):
            yield rel_dir + f


def resolve(root, including, name):
    """The tree path an #include "name" of file `including` names, or None
    for a header outside the tree (the media engine's, the system's)."""
    candidates = [name, os.path.normpath(os.path.join(os.path.dirname(including), name)),
                  "include/" + name]
    for c in candidates:
        if not c.startswith("../") and os.path.isfile(os.path.join(root, c)):
            return c
    # A header generated from a file of the tree (proto/foo.pb.h).
    if name.endswith(".pb.h") and os.path.isfile(os.path.join(root, name[:-5] + ".proto")):
        return name
    return None


def check_cmake(root, files):
    errors = []
    for rel in files:
        base = os.path.basename(rel)
        if not (base == "CMakeLists.txt" or base.endswith(".cmake")):
            continue
        if rel.startswith(("sdk/", "src/")) and base.endswith(".cmake"):
            errors.append(f"fragment: {rel}: a module's sources go in its folder's CMakeLists.txt "
                          f"(or a folder of their own), not in a fragment")
        if rel.startswith("cmake/"):
            continue
        text = open(os.path.join(root, rel), encoding="utf-8", errors="replace").read()
        # Comments out, lines kept: a condition may span lines.
        text = "\n".join(CMAKE_COMMENT_RE.sub("", line) for line in text.split("\n"))

        def lineno(pos):
            return text.count("\n", 0, pos) + 1

        for m in OPTIONAL_INCLUDE_RE.finditer(text):
            errors.append(f"guard: {rel}:{lineno(m.start())}: include(... OPTIONAL) makes a part of the tree optional")
        for m in IF_EXISTS_RE.finditer(text):
            for e in EXISTS_ARG_RE.finditer(m.group(1)):
                path = e.group(2)
                if TREE_PATH_RE.match(path) or not (path.startswith("/") or "$" in path):
                    errors.append(f"guard: {rel}:{lineno(m.start(1) + e.start())}: if(EXISTS {path}) "
                                  f"makes a part of the tree optional")
    return errors


def check_code(root, files, layers):
    errors = []
    code = [f for f in files if f.endswith(SOURCE_EXTENSIONS + HEADER_EXTENSIONS)
            and not f.startswith(TEST_BED + NOT_MODULES)]
    includes = {}
    for rel in code:
        text = open(os.path.join(root, rel), encoding="utf-8", errors="replace").read()
        includes[rel] = [(name, resolve(root, rel, name)) for name in INCLUDE_RE.findall(text)]

    # Library code: the library sources and what they include, transitively.
    library = set()
    queue = [f for f in code if f.endswith(SOURCE_EXTENSIONS) and not is_test_source(f)]
    while queue:
        f = queue.pop()
        if f in library:
            continue
        library.add(f)
        for _, target in includes.get(f, []):
            if target and target in includes and target not in library:
                queue.append(target)

    for rel in sorted(library):
        here = layers.of(rel)
        if here is None:
            errors.append(f"layer: {rel}: its folder is in no layer of the table")
            continue
        for name, target in includes[rel]:
            if target is None:
                continue
            if rel.startswith("include/") and not target.startswith("include/"):
                errors.append(f"public: {rel}: a public header includes {target}, which is not installed")
                continue
            if target.startswith(TEST_BED):
                errors.append(f"testing: {rel}: library code includes the test bed's {target}")
                continue
            there = layers.of(target)
            if there is None:
                errors.append(f"layer: {rel}: includes {target}, whose folder is in no layer of the table")
            elif there[0] > here[0]:
                errors.append(f"layer: {rel}: {here[1]} (layer {here[0]}) includes {target} of "
                              f"{there[1]} (layer {there[0]})")
    return errors


def check(root):
    files = list(walk(root))
    errors = check_cmake(root, files)
    layers, table_errors = read_layers(os.path.join(root, "docs/architecture.md"))
    errors += table_errors
    if layers is not None:
        errors += check_code(root, files, layers)
    return errors


# ---------------------------------------------------------------------------
# Self-test: each tree breaks one rule and must be reported for it (the rule's
# tag and the file named); the clean tree must pass.

TABLE = """# Architecture

<!-- layers -->
| layer | folders |
|---|---|
| 0 | `base/`, `proto/`, `src/low/` |
| 1 | `mid/`, `sdk/core/` |
| 2 | `src/`, `include/` |
<!-- /layers -->
"""

CLEAN = {
    "docs/architecture.md": TABLE,
    "CMakeLists.txt": "add_subdirectory(base)\nif(EXISTS /dev/kvm)\nendif()\n"
                      "if(EXISTS ${OWT_ARCHIVE})\nendif()\n# if(EXISTS ${CMAKE_SOURCE_DIR}/old)\n",
    "cmake/Tools.cmake": "if(EXISTS ${CMAKE_SOURCE_DIR}/x)\nendif()\n",
    "base/CMakeLists.txt": "add_library(base base.cc)\n",
    "base/base.h": "#pragma once\n#include <string>\n#include \"rtc_base/logging.h\"\n",
    "base/base.cc": "#include \"base/base.h\"\n",
    "mid/mid.h": "#include \"base.h\"\n#include \"base/base.h\"\n#include \"proto/msg.pb.h\"\n",
    "mid/mid.cc": "#include \"mid/mid.h\"\n",
    # Test code may reach upwards and into the test bed.
    "mid/mid_test.cc": "#include \"src/engine.h\"\n#include \"testing/fixture.h\"\n",
    "mid/fuzz/mid_reader.cc": "#include \"testing/fixture.h\"\n",
    "mid/fake_mid.cc": "#include \"mid/mid_test_util.h\"\n",
    "mid/mid_test_util.h": "#include \"testing/fixture.h\"\n",
    "sdk/core/core.cc": "#include \"mid/mid.h\"\n",
    "src/engine.h": "#include \"vela/api.h\"\n#include \"sdk/core/core.h\"\n",
    "src/engine.cc": "#include \"src/engine.h\"\n#include \"sdk/media_constraints.h\"\n",
    "src/devices/device_tests.cc": "#include \"src/engine.h\"\n#include \"src/low/low.h\"\n",
    "src/low/low.h": "#include \"base/base.h\"\n",
    "include/vela/api.h": "#pragma once\n",
    "proto/msg.proto": "",
    "base/msg_unused.h": "#include \"src/engine.h\"\n",  # included by nothing: no library code
    "testing/fixture.h": "#include \"src/engine.h\"\n",
    "demo/demo.cc": "#include \"src/engine.h\"\n",
    "build/CMakeCache.txt": "",
    "build/gen/base/x.cc": "#include \"testing/fixture.h\"\n",
}

# (name, changes to the clean tree (None removes a file), tag, text the report must hold)
BROKEN = [
    ("a fragment in sdk/", {"sdk/core/core.cmake": "target_sources(core PRIVATE core.cc)\n"},
     "fragment", "sdk/core/core.cmake"),
    ("a fragment in src/", {"src/devices/devices.cmake": ""}, "fragment", "src/devices/devices.cmake"),
    ("an optional include", {"mid/CMakeLists.txt": "include(${CMAKE_CURRENT_SOURCE_DIR}/extra.cmake OPTIONAL)\n"},
     "guard", "mid/CMakeLists.txt:1"),
    ("a folder guarded by if(EXISTS)",
     {"src/CMakeLists.txt": "foreach(d a b)\n  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/CMakeLists.txt)\n"
                            "    add_subdirectory(${d})\n  endif()\nendforeach()\n"},
     "guard", "src/CMakeLists.txt:2"),
    ("a source guarded by if(EXISTS) with a condition before it",
     {"base/CMakeLists.txt": "if(TARGET x AND EXISTS \"${CMAKE_SOURCE_DIR}/base/more.cc\")\nendif()\n"},
     "guard", "base/CMakeLists.txt:1"),
    ("a relative path guarded by elseif(EXISTS)",
     {"base/CMakeLists.txt": "if(A)\nelseif(EXISTS extras.cc)\nendif()\n"}, "guard", "base/CMakeLists.txt:2"),
    ("a library source including testing/", {"mid/mid.cc": "#include \"testing/fixture.h\"\n"},
     "testing", "mid/mid.cc"),
    ("a library header including testing/, reached from a source",
     {"base/base.h": "#include \"testing/fixture.h\"\n"}, "testing", "base/base.h"),
    ("a test helper header a library source includes",
     {"mid/mid.cc": "#include \"mid/mid_test_util.h\"\n"}, "testing", "mid/mid_test_util.h"),
    ("a library source including demo/", {"src/engine.cc": "#include \"demo/demo.h\"\n", "demo/demo.h": ""},
     "testing", "src/engine.cc"),
    ("an upward include", {"base/base.cc": "#include \"mid/mid.h\"\n"}, "layer", "base/base.cc"),
    ("an upward include through a relative name", {"mid/other.cc": "#include \"../src/engine.h\"\n"},
     "layer", "mid/other.cc"),
    ("an upward include from a sub-folder of a lower layer", {"src/low/low.h": "#include \"src/engine.h\"\n"},
     "layer", "src/low/ (layer 0) includes src/engine.h"),
    ("a condition over two lines", {"base/CMakeLists.txt": "if(TARGET x AND\n   EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/b.cc)\nendif()\n"},
     "guard", "base/CMakeLists.txt:2"),
    ("a public header including a private one", {"include/vela/api.h": "#include \"src/engine.h\"\n"},
     "public", "include/vela/api.h"),
    ("the public headers below their layer", {"mid/mid.cc": "#include \"vela/api.h\"\n"},
     "layer", "include/vela/api.h"),
    ("an upward include of a generated header",
     {"base/base.cc": "#include \"src/gen.pb.h\"\n", "src/gen.proto": ""}, "layer", "src/gen.pb.h"),
    ("a library folder missing from the table", {"tools/tool.cc": "#include \"base/base.h\"\n"},
     "layer", "tools/tool.cc"),
    ("an include of a folder missing from the table",
     {"mid/mid.cc": "#include \"sdk/loose.h\"\n", "sdk/loose.h": ""}, "layer", "sdk/loose.h"),
    ("no layer table", {"docs/architecture.md": "# Architecture\n"}, "layer", "no <!-- layers -->"),
    ("layers out of order", {"docs/architecture.md": TABLE.replace("| 2 |", "| 1 |")}, "layer", "rising order"),
    ("a folder in two layers", {"docs/architecture.md": TABLE.replace("`include/`", "`include/`, `mid/`")},
     "layer", "mid/ twice"),
]


def make_tree(base, files):
    for rel, text in files.items():
        if text is None:
            continue
        path = os.path.join(base, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


def self_test():
    failures = []
    with tempfile.TemporaryDirectory(prefix="layout-self-test-") as tmp:
        clean = os.path.join(tmp, "clean")
        make_tree(clean, CLEAN)
        errors = check(clean)
        if errors:
            failures.append("the clean tree was reported:\n    " + "\n    ".join(errors))
        for i, (name, changes, tag, text) in enumerate(BROKEN):
            tree = os.path.join(tmp, f"broken{i}")
            files = dict(CLEAN)
            files.update(changes)
            make_tree(tree, files)
            errors = check(tree)
            if not any(e.startswith(tag + ":") and text in e for e in errors):
                failures.append(f"{name}: no '{tag}' breach naming '{text}' among {errors}")
            # The one broken rule only: the rest of the tree stays clean.
            stray = [e for e in errors if not e.startswith(tag + ":")]
            if stray:
                failures.append(f"{name}: other breaches reported: {stray}")
    for f in failures:
        print("self-test:", f)
    print(f"self-test: {len(BROKEN)} broken trees and a clean one, {len(failures)} failure(s)")
    return 1 if failures else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) != 2:
        print(__doc__.splitlines()[0], file=sys.stderr)
        return 2
    errors = check(argv[1])
    for e in errors:
        print(e)
    print(f"layout: {len(errors)} breach(es)")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
