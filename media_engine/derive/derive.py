#!/usr/bin/env python3
"""Derives our WebRTC archive from Debian's: some members are rebuilt from the
release's own source (patched, or with other defines), some are added.

  prepare  applies media_engine/patches/*.patch to copies of the files they
           touch (the overlay), reads the member list and writes the CMake
           list of members to compile. A patched header is refused unless
           every archive member whose source includes it is rebuilt too.
  gate     compiles each member to be replaced from its unmodified source,
           exactly as Debian built the archive, and compares the object byte
           for byte with the archive's member. A wrong flag shows up here.
  derive   writes the derived archive: the original less the replaced and
           dropped members, plus the rebuilt and added objects, after
           checking that each replacement defines every strong symbol of the
           member it replaces and that nothing added clashes.

Every step reads one JSON recipe (written by media_engine/CMakeLists.txt) that
says where the source and archive are and how Debian compiled them.
"""

import argparse
import concurrent.futures
import functools
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

# nm letters of strong global definitions; W/V/w/v (weak) and u (unique,
# merged like COMDAT) may be defined twice.
STRONG_TYPES = set("TDBRGSCAi")
SOURCE_SUFFIXES = (".c", ".cc", ".cpp")


class DeriveError(Exception):
    pass


def workers():
    """How many compiles run at once: one per CPU this process may run on (a
    taskset pins the build to a few of the machine's), and no more than the
    build's VELA_JOBS when that is given."""
    try:
        n = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        n = os.cpu_count() or 2
    jobs = os.environ.get("VELA_JOBS", "")
    if jobs.isdigit() and int(jobs) > 0:
        n = min(n, int(jobs))
    return max(n, 1)


def load_recipe(path):
    with open(path) as f:
        return json.load(f)


def run(cmd, cwd=None, check=True):
    proc = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if check and proc.returncode != 0:
        raise DeriveError("command failed (%d): %s\n%s%s" % (
            proc.returncode, " ".join(cmd), proc.stdout, proc.stderr))
    return proc


def member_name(rel_source):
    return os.path.basename(rel_source) + ".o"


# ---- the member list --------------------------------------------------------

def parse_members(path):
    """Lines "<kind> <source> [-DEFINE|+DEFINE[=value]]...", kind replace or add."""
    members = []
    with open(path) as f:
        for lineno, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            words = line.split()
            if words[0] not in ("replace", "add") or len(words) < 2:
                raise DeriveError("%s:%d: expected 'replace|add <source> [+DEF|-DEF]...'" % (path, lineno))
            edits = words[2:]
            for e in edits:
                if e[:1] not in "+-" or len(e) < 2:
                    raise DeriveError("%s:%d: define change '%s' must start with + or -" % (path, lineno, e))
            members.append({"kind": words[0], "source": words[1], "define_edits": edits})
    return members


def patch_targets(patch_path):
    """Files a unified diff touches (paths after a/ b/), and those it creates."""
    touched, created = [], []
    old = None
    with open(patch_path, errors="replace") as f:
        for line in f:
            if line.startswith("--- "):
                old = line[4:].split("\t")[0].strip()
            elif line.startswith("+++ ") and old is not None:
                new = line[4:].split("\t")[0].strip()
                rel = new.split("/", 1)[1] if "/" in new else new
                touched.append(rel)
                if old == "/dev/null":
                    created.append(rel)
                old = None
    return touched, created


# ---- compile commands -------------------------------------------------------

def edited_defines(defines, edits):
    out = list(defines)
    for e in edits:
        name = e[1:]
        key = name.split("=", 1)[0]
        out = [d for d in out if d.split("=", 1)[0] != key]
        if e[0] == "+":
            out.append(name)
    return out


# The release's CMake builds its AVX2 sources as a sublibrary of their own
# with these options (cmake/init_target.cmake, init_feature_target), after
# the target's flags; a member from it is rebuilt with them too.
FEATURE_OPTIONS = (("_avx2.cc", ["-mavx2", "-mfma"]),)


def compile_command(recipe, rel_source, compile_path, obj, edits=(), pic=False, overlay=True, depfile=None):
    is_c = rel_source.endswith(".c")
    cmd = [recipe["cc"] if is_c else recipe["cxx"]]
    cmd += ["-D" + d for d in edited_defines(recipe["defines"], edits)]
    for inc in recipe["include_dirs"]:
        if os.path.isabs(inc):
            cmd.append("-I" + inc)
        else:
            if overlay:
                cmd.append("-I" + os.path.join(recipe["overlay_root"], inc))
            cmd.append("-I" + os.path.join(recipe["source_root"], inc))
    cmd += recipe["c_flags" if is_c else "cxx_flags"]
    for suffix, options in FEATURE_OPTIONS:
        if rel_source.endswith(suffix):
            cmd += options
    # __FILE__ reads "./src/..." whichever tree the file came from.
    cmd.append("-ffile-prefix-map=%s=." % recipe["source_root"])
    if overlay:
        cmd.append("-ffile-prefix-map=%s=." % recipe["overlay_root"])
    if pic:
        cmd += recipe.get("pic_flags", ["-fPIC"])
    if depfile:
        cmd += ["-MD", "-MF", depfile]
    cmd += ["-o", obj, "-c", compile_path]
    return cmd


# ---- symbols and archive members ------------------------------------------

def strong_symbols(nm, path):
    out = run([nm, "--defined-only", "--extern-only", "--format=posix", path]).stdout
    syms = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 2 and parts[1] in STRONG_TYPES:
            syms.add(parts[0])
    return syms


def archive_members(ar, archive):
    return run([ar, "t", archive]).stdout.splitlines()


def extract_instance(ar, archive, name, instance, dest_dir):
    """Extracts the instance-th (1-based) member called name into dest_dir."""
    os.makedirs(dest_dir, exist_ok=True)
    run([ar, "xN", str(instance), os.path.abspath(archive), name], cwd=dest_dir)
    return os.path.join(dest_dir, name)


def resolve_member(recipe, name, reference_obj, work):
    """Which instance of the archive members called name the reference
    object (built from the member's unmodified source) stands for: the one
    defining the same strong symbols. Returns (instance, extracted path)."""
    ar, nm, archive = recipe["ar"], recipe["nm"], recipe["archive"]
    count = archive_members(ar, archive).count(name)
    if count == 0:
        raise DeriveError("%s: no member %s in %s" % (name, name, archive))
    if count == 1:
        return 1, extract_instance(ar, archive, name, 1, os.path.join(work, "archive", "1"))
    want = strong_symbols(nm, reference_obj)
    matches = []
    for i in range(1, count + 1):
        path = extract_instance(ar, archive, name, i, os.path.join(work, "archive", str(i)))
        if strong_symbols(nm, path) == want:
            matches.append((i, path))
    if len(matches) != 1:
        raise DeriveError("%s: %d members of that name in %s, %d define the symbols of its source: "
                          "ambiguous" % (name, count, archive, len(matches)))
    return matches[0]


# ---- prepare ----------------------------------------------------------------

def sync_tree(src, dest):
    """Makes dest hold exactly the files of src, touching only those that differ."""
    wanted = set()
    for d, _, files in os.walk(src):
        for fn in files:
            rel = os.path.relpath(os.path.join(d, fn), src)
            wanted.add(rel)
            target = os.path.join(dest, rel)
            with open(os.path.join(d, fn), "rb") as f:
                data = f.read()
            os.makedirs(os.path.dirname(target), exist_ok=True)
            write_if_changed(target, data)
    os.makedirs(dest, exist_ok=True)
    for d, _, files in os.walk(dest):
        for fn in files:
            if os.path.relpath(os.path.join(d, fn), dest) not in wanted:
                os.remove(os.path.join(d, fn))


def cmake_quote(text):
    return '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"').replace("$", "\\$").replace(";", "\\;")


def prepare(recipe, members_file, patches_dir, objects_dir, state, out_cmake):
    source_root, overlay = recipe["source_root"], recipe["overlay_root"]
    members = parse_members(members_file)
    listed = {m["source"]: m for m in members}

    # Patched copies are made afresh in a scratch tree and synced into the
    # overlay only where they changed, so an unchanged file is not rebuilt.
    final_overlay, overlay = overlay, overlay + ".new"
    if os.path.isdir(overlay):
        shutil.rmtree(overlay)
    os.makedirs(overlay)
    patches = sorted(p for p in os.listdir(patches_dir) if p.endswith(".patch")) if os.path.isdir(patches_dir) else []
    patched, headers = set(), set()
    for p in patches:
        path = os.path.join(patches_dir, p)
        touched, created = patch_targets(path)
        if not touched:
            raise DeriveError("%s: touches no file" % path)
        for rel in touched:
            if rel not in created and not os.path.exists(os.path.join(overlay, rel)):
                src = os.path.join(source_root, rel)
                if not os.path.isfile(src):
                    raise DeriveError("%s: %s is not in the source" % (path, rel))
                os.makedirs(os.path.dirname(os.path.join(overlay, rel)), exist_ok=True)
                shutil.copy2(src, os.path.join(overlay, rel))
        proc = run(["patch", "-p1", "-s", "--no-backup-if-mismatch", "-d", overlay, "-i", os.path.abspath(path)],
                   check=False)
        if proc.returncode != 0:
            raise DeriveError("%s does not apply to %s:\n%s%s" % (path, source_root, proc.stdout, proc.stderr))
        for rel in touched:
            patched.add(rel)
            if rel.endswith(SOURCE_SUFFIXES):
                if rel not in listed:
                    m = {"kind": "add" if rel in created else "replace", "source": rel, "define_edits": []}
                    members.append(m)
                    listed[rel] = m
            else:
                headers.add(rel)

    sync_tree(overlay, final_overlay)
    shutil.rmtree(overlay)
    overlay = final_overlay

    includers = {}
    if headers:
        includers = check_header_includers(recipe, headers,
                                           set(m["source"] for m in members if m["kind"] == "replace"), state)

    for m in members:
        in_overlay = os.path.isfile(os.path.join(overlay, m["source"]))
        m["compile_path"] = os.path.join(overlay if in_overlay else source_root, m["source"])
        if not os.path.isfile(m["compile_path"]):
            raise DeriveError("%s: %s is not in the source" % (members_file, m["source"]))
        m["patched"] = m["source"] in patched
        m["member"] = member_name(m["source"])
        # The patched headers it includes. Its depfile names the files its
        # last compile read: a header patched since was read from the source
        # tree then, and only this list makes the member build again.
        m["patched_headers"] = sorted(os.path.join(overlay, h) for h, srcs in includers.items()
                                      if m["source"] in srcs)

    with open(out_cmake, "w") as f:
        f.write("# Written by derive.py prepare; do not edit.\n")
        f.write("set(VELA_ENGINE_MEMBERS)\n")
        for i, m in enumerate(members):
            obj = os.path.join(objects_dir, str(i), m["member"])
            m["object"] = obj
            cmd = compile_command(recipe, m["source"], m["compile_path"], obj, m["define_edits"], pic=True,
                                  depfile=obj + ".d")
            f.write("list(APPEND VELA_ENGINE_MEMBERS %d)\n" % i)
            for key, value in (("KIND", m["kind"]), ("SOURCE", m["source"]), ("COMPILE_PATH", m["compile_path"]),
                               ("OBJECT", obj), ("DEPFILE", obj + ".d")):
                f.write("set(VELA_ENGINE_MEMBER_%d_%s %s)\n" % (i, key, cmake_quote(value)))
            f.write("set(VELA_ENGINE_MEMBER_%d_HEADERS %s)\n" % (
                i, " ".join(cmake_quote(h) for h in m["patched_headers"])))
            f.write("set(VELA_ENGINE_MEMBER_%d_COMMAND %s)\n" % (i, " ".join(cmake_quote(c) for c in cmd)))
    # The archive's build step depends on members.json: rewritten by every
    # configure, it made each one derive the archive and relink every program.
    write_if_changed(os.path.join(state, "members.json"), json.dumps(members, indent=1))
    return members


def write_if_changed(path, data):
    """Writes data (text or bytes) to path unless path already holds it (its
    time stays)."""
    if isinstance(data, str):
        data = data.encode()
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return
    except FileNotFoundError:
        pass
    with open(path, "wb") as f:
        f.write(data)


def archive_sources(recipe):
    """Source files of the release that may have been compiled into an
    archive member: every C/C++ file whose object name is a member's."""
    names = set(archive_members(recipe["ar"], recipe["archive"]))
    root = recipe["source_root"]
    found = []
    for d, _, files in os.walk(root):
        for fn in files:
            if fn.endswith(SOURCE_SUFFIXES) and fn + ".o" in names:
                found.append(os.path.relpath(os.path.join(d, fn), root))
    return sorted(found)


def header_includers(recipe, headers, state):
    """{header: [archive sources including it]}, from a -MM scan of every
    archive source. The scan compiles nothing but still preprocesses a few
    thousand files (minutes of CPU), so its answer is kept in the state
    folder until the recipe, the archive, the headers asked about or a
    source file (its size or time) change."""
    root = recipe["source_root"]
    sources = archive_sources(recipe)
    digest = hashlib.sha256()
    digest.update(json.dumps(recipe, sort_keys=True).encode())
    st = os.stat(recipe["archive"])
    digest.update(file_digest(recipe["archive"], st.st_mtime_ns, st.st_size))
    digest.update("\n".join(sorted(headers)).encode())
    for rel in sources:
        st = os.stat(os.path.join(root, rel))
        digest.update(("%s %d %d\n" % (rel, st.st_size, st.st_mtime_ns)).encode())
    key = digest.hexdigest()
    cache = os.path.join(state, "includers.json")
    try:
        with open(cache) as f:
            saved = json.load(f)
        if saved.get("key") == key:
            return saved["includers"]
    except (OSError, ValueError):
        pass

    abs_headers = {os.path.normpath(os.path.join(root, h)): h for h in headers}

    def deps(rel):
        cmd = compile_command(recipe, rel, os.path.join(root, rel), "/dev/null", overlay=False)
        cmd = [c for c in cmd if c not in ("-o", "/dev/null", "-c")]
        cmd = cmd[:-1] + ["-MM", "-MG", os.path.join(root, rel)]
        proc = run(cmd, cwd=root, check=False)
        text = proc.stdout.replace("\\\n", " ")
        paths = text.split(":", 1)[1].split() if ":" in text else []
        return rel, {os.path.normpath(os.path.join(root, p)) for p in paths}

    includers = {h: [] for h in headers}
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers()) as pool:
        for rel, ds in pool.map(deps, sources):
            for ah, hdr in abs_headers.items():
                if ah in ds:
                    includers[hdr].append(rel)
    write_if_changed(cache, json.dumps({"key": key, "includers": includers}, indent=1))
    return includers


def check_header_includers(recipe, headers, rebuilt, state):
    """Every archive member whose source includes a patched header must be
    rebuilt: an object compiled against the old header next to objects
    compiled against the new one is a silent ODR break."""
    includers = header_includers(recipe, headers, state)
    missing = []
    for h in sorted(headers):
        for rel in includers[h]:
            if rel not in rebuilt:
                missing.append("%s (includes %s)" % (rel, h))
    if missing:
        raise DeriveError("a patch changes a header; these archive members include it and are not rebuilt "
                          "(add them as 'replace' lines):\n  " + "\n  ".join(missing))
    return includers


# ---- gate -------------------------------------------------------------------

@functools.lru_cache(maxsize=None)
def file_digest(path, mtime_ns, size):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).digest()


@functools.lru_cache(maxsize=None)
def tool_version(tool):
    return run([tool, "--version"]).stdout


def gate_key(recipe, member):
    h = hashlib.sha256()
    h.update(json.dumps(recipe, sort_keys=True).encode())
    h.update(member["source"].encode())
    for path in (recipe["archive"], os.path.join(recipe["source_root"], member["source"])):
        st = os.stat(path)
        h.update(file_digest(path, st.st_mtime_ns, st.st_size))
    for tool in (recipe["cc"], recipe["cxx"]):
        h.update(tool_version(tool).encode())
    return h.hexdigest()


def gate_one(recipe, member, work):
    """Compiles the unmodified source as Debian did and compares it with the
    archive member; returns the resolved instance of the member name."""
    rel = member["source"]
    name = member_name(rel)
    mwork = os.path.join(work, rel.replace("/", "_"))
    os.makedirs(mwork, exist_ok=True)
    stamp = os.path.join(mwork, "gate.ok")
    key = gate_key(recipe, member)
    if os.path.exists(stamp):
        with open(stamp) as f:
            saved = json.load(f)
        if saved.get("key") == key:
            return saved["instance"]
        os.remove(stamp)
    obj = os.path.join(mwork, name)
    run(compile_command(recipe, rel, os.path.join(recipe["source_root"], rel), obj, overlay=False))
    run(recipe["strip"] + [obj])
    instance, original = resolve_member(recipe, name, obj, mwork)
    with open(obj, "rb") as a, open(original, "rb") as b:
        if a.read() != b.read():
            raise DeriveError("%s: the unmodified source compiled with the archive's flags differs from "
                              "member %s (instance %d) of %s; a flag, the compiler or a library header "
                              "is not what Debian used" % (rel, name, instance, recipe["archive"]))
    with open(stamp, "w") as f:
        json.dump({"key": key, "instance": instance}, f)
    return instance


def gate(recipe, members, work, state):
    replaced = [m for m in members if m["kind"] == "replace"]
    instances, errors = {}, []
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers()) as pool:
        os.makedirs(work, exist_ok=True)
        for m in replaced:  # fills the digest caches once, before the threads
            gate_key(recipe, m)
        futures = {pool.submit(gate_one, recipe, m, work): m for m in replaced}
        for fut in concurrent.futures.as_completed(futures):
            m = futures[fut]
            try:
                instances[m["source"]] = fut.result()
            except DeriveError as e:
                errors.append(str(e))
    if errors:
        raise DeriveError("\n".join(sorted(errors)))
    with open(os.path.join(state, "instances.json"), "w") as f:
        json.dump(instances, f, indent=1)
    return instances


# ---- derive -----------------------------------------------------------------

def strong_by_member(nm, archive):
    """Strong symbol -> names of the archive members defining it."""
    out = run([nm, "-A", "--defined-only", "--extern-only", "--format=posix", archive]).stdout
    where = {}
    line_re = re.compile(r"^.*\[(.*)\]: (\S+) (\S)")
    for line in out.splitlines():
        mo = line_re.match(line)
        if mo and mo.group(3) in STRONG_TYPES:
            where.setdefault(mo.group(2), set()).add(mo.group(1))
    return where


def derive(recipe, members, objects, drop, state, out):
    ar, nm, archive = recipe["ar"], recipe["nm"], recipe["archive"]
    with open(os.path.join(state, "instances.json")) as f:
        instances = json.load(f)
    if len(objects) != len(members):
        raise DeriveError("%d objects for %d members" % (len(objects), len(members)))
    names = archive_members(ar, archive)
    for d in drop:
        if names.count(d) != 1:
            raise DeriveError("expected exactly one member %s in %s, found %d" % (d, archive, names.count(d)))

    with concurrent.futures.ThreadPoolExecutor(max_workers=workers()) as pool:
        new_syms = dict(zip(objects, pool.map(lambda o: strong_symbols(nm, o), objects)))
    tmp = tempfile.mkdtemp(dir=state)
    try:
        errors = []
        removed = [(d, 1) for d in drop]
        for m, obj in zip(members, objects):
            if m["kind"] != "replace":
                continue
            name = member_name(m["source"])
            inst = instances.get(m["source"])
            if inst is None:
                raise DeriveError("%s: not through the gate" % m["source"])
            original = extract_instance(ar, archive, name, inst, os.path.join(tmp, "%s.%d" % (name, inst)))
            lost = sorted(strong_symbols(nm, original) - new_syms[obj])
            if lost:
                errors.append("%s: the rebuilt member no longer defines %d strong symbol(s) of %s: %s" % (
                    m["source"], len(lost), name, ", ".join(lost[:10])))
            removed.append((name, inst))

        derived = os.path.join(tmp, "derived.a")
        shutil.copyfile(archive, derived)
        # Sole members go in one pass; of a repeated name, later instances
        # first, so the counts of earlier ones hold. Each pass rewrites the archive.
        sole = [n for n, i in removed if names.count(n) == 1]
        if sole:
            run([ar, "dD", derived] + sole)
        for name, inst in sorted((r for r in removed if names.count(r[0]) > 1), key=lambda r: (r[0], -r[1])):
            run([ar, "dDN", str(inst), derived, name])

        # What stays must not define what we add.
        kept = strong_by_member(nm, derived)
        ours = {}
        for m, obj in zip(members, objects):
            for sym in new_syms[obj]:
                ours.setdefault(sym, []).append(m["source"])
        for sym, who in sorted(ours.items()):
            if len(who) > 1:
                errors.append("%s is defined by both %s" % (sym, " and ".join(who)))
            if sym in kept:
                errors.append("%s (from %s) is also defined by archive member(s) %s" % (
                    sym, who[0], ", ".join(sorted(kept[sym]))))
        if errors:
            raise DeriveError("\n".join(errors))

        staged = []
        for i, (m, obj) in enumerate(zip(members, objects)):
            dest = os.path.join(tmp, "add", str(i))
            os.makedirs(dest)
            staged.append(os.path.join(dest, member_name(m["source"])))
            shutil.copyfile(obj, staged[-1])
        # GNU ar's quick append updates the index too. Not "qs": GNU ar takes
        # that for "r", which replaces members of the same name.
        run([ar, "qD", derived] + staged)
        os.replace(derived, out)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


# ---- command line -----------------------------------------------------------

def read_members(state):
    with open(os.path.join(state, "members.json")) as f:
        return json.load(f)


def main(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--recipe", required=True, help="the JSON recipe")
    p.add_argument("--state", required=True, help="directory for the member list and the gate's work")
    sub = p.add_subparsers(dest="cmd", required=True)
    pp = sub.add_parser("prepare")
    pp.add_argument("--members", required=True)
    pp.add_argument("--patches", required=True)
    pp.add_argument("--objects-dir", required=True)
    pp.add_argument("--out-cmake", required=True)
    sub.add_parser("gate")
    pd = sub.add_parser("derive")
    pd.add_argument("--out", required=True)
    pd.add_argument("--drop", nargs="*", default=[])
    pd.add_argument("--objects", nargs="*", default=[])
    a = p.parse_args(argv)
    recipe = load_recipe(a.recipe)
    os.makedirs(a.state, exist_ok=True)
    try:
        if a.cmd == "prepare":
            prepare(recipe, a.members, a.patches, a.objects_dir, a.state, a.out_cmake)
        elif a.cmd == "gate":
            gate(recipe, read_members(a.state), os.path.join(a.state, "gate"), a.state)
        elif a.cmd == "derive":
            derive(recipe, read_members(a.state), a.objects, a.drop, a.state, a.out)
    except DeriveError as e:
        print("derive.py %s: %s" % (a.cmd, e), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
