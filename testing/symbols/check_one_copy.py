#!/usr/bin/env python3
"""Checks that programs sharing a library's code through one shared object
carry no copy of it themselves.

  check_one_copy.py <shared object> <file listing the programs, one a line>
  check_one_copy.py --self-test

A program fails when it defines, strongly, a symbol that the shared object
exports strongly: an archive member linked into both, whose globals then
exist twice (the program's copy interposes the shared object's for the
symbols it names, the rest keep their own). Weak and unique definitions
(inline functions, templates, their statics) are one object at run time
and do not count, nor does a variable the program only moved next to itself
(a copy relocation: the shared object then uses the program's).
"""
import os
import subprocess
import sys
import tempfile

STRONG = set("TDBRGS")
# Defined by the linker in every object it makes.
LINKER_DEFINED = {"_edata", "_end", "__bss_start", "_init", "_fini"}


def strong_definitions(path, dynamic):
    args = ["nm", "--defined-only", "--format=posix"]
    if dynamic:
        args.append("-D")
    out = subprocess.run(args + [path], check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 2 and fields[1] in STRONG and fields[0] not in LINKER_DEFINED:
            names.add(fields[0])
    return names


def copy_relocated(path):
    out = subprocess.run(["readelf", "--wide", "--relocs", path], check=True, capture_output=True,
                         text=True).stdout
    names = set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 5 and fields[2] == "R_X86_64_COPY":
            names.add(fields[4].split("@")[0])
    return names


def check(shared_object, programs):
    exported = strong_definitions(shared_object, dynamic=True)
    if not exported:
        return [f"{shared_object}: exports no symbol"]
    faults = []
    for program in programs:
        twice = sorted((strong_definitions(program, dynamic=False) - copy_relocated(program)) & exported)
        if twice:
            shown = ", ".join(twice[:5]) + (f" and {len(twice) - 5} more" if len(twice) > 5 else "")
            faults.append(f"{program}: defines {len(twice)} symbols of {os.path.basename(shared_object)}: {shown}")
    return faults


def self_test():
    library = "int vela_counter = 1;\nint vela_get(void) { return vela_counter; }\n"
    # (program source, whether the check must fail)
    cases = {
        "uses the library only": ("int vela_get(void);\nint main(void) { return vela_get(); }\n", False),
        "reads the library's variable": (
            "extern int vela_counter;\nint main(void) { return vela_counter; }\n", False),
        "its own copy of a variable": (
            "int vela_counter = 2;\nint vela_get(void);\nint main(void) { return vela_get() + vela_counter; }\n",
            True),
        "its own copy of a function": (
            "int vela_get(void) { return 3; }\nint main(void) { return vela_get(); }\n", True),
        "a weak definition": (
            "__attribute__((weak)) int vela_get(void) { return 4; }\nint main(void) { return vela_get(); }\n",
            False),
    }
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        lib_c = os.path.join(tmp, "lib.c")
        with open(lib_c, "w") as f:
            f.write(library)
        so = os.path.join(tmp, "libone.so")
        subprocess.run(["cc", "-shared", "-fPIC", lib_c, "-o", so], check=True)
        for i, (name, (source, must_fail)) in enumerate(cases.items()):
            src = os.path.join(tmp, f"p{i}.c")
            with open(src, "w") as f:
                f.write(source)
            exe = os.path.join(tmp, f"p{i}")
            subprocess.run(["cc", src, so, "-o", exe], check=True)
            faults = check(so, [exe])
            if bool(faults) != must_fail:
                failures.append(f"{name}: {'no fault found' if must_fail else faults}")
    for failure in failures:
        print("self-test:", failure)
    print(f"self-test: {len(cases) - len(failures)} of {len(cases)} cases as expected")
    return 1 if failures else 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[2]) as f:
        programs = [line.strip() for line in f if line.strip()]
    if not programs:
        print("no program listed", file=sys.stderr)
        return 1
    faults = check(sys.argv[1], programs)
    for fault in faults:
        print(fault)
    print(f"{len(programs)} programs, {len(faults)} with a copy of their own")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
