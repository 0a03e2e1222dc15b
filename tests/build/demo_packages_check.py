#!/usr/bin/env python3
"""Configures the demo's build exactly as scripts/demo.sh does and fails on
any program, library, CMake package or pkg-config module that configuration
finds outside what the demo's package list installs.

What the configuration found is read from its CMakeCache.txt: every file
path entry (programs and libraries of find_program/find_library and of the
compiler checks), every <Name>_DIR of a find_package config, every
pkg-config module, the first path of each find module's details, and cmake
itself. Each file is traced to its Debian package with dpkg; the packages
the demo's list installs are the list, everything it depends on, and what
every Debian system has (Essential or Priority required), as dpkg knows them.

Usage: demo_packages_check.py SOURCE_DIR WORK_DIR CMAKE
Exits 77 (skipped) where dpkg is not there.
"""
import os
import re
import shutil
import subprocess
import sys


def shell_list(source_dir, script, name):
    """The bash array NAME after sourcing scripts/lib/SCRIPT."""
    out = subprocess.run(
        ["bash", "-c", 'source "$1" && printf "%s\\0" "${' + name + '[@]}"',
         "_", os.path.join(source_dir, "scripts", "lib", script)],
        check=True, capture_output=True, text=True).stdout
    return [item for item in out.split("\0") if item]


def read_cache(build_dir):
    entries = {}
    with open(os.path.join(build_dir, "CMakeCache.txt")) as cache:
        for line in cache:
            match = re.match(r"^([^#/][^:]*):([A-Z]+)=(.*)$", line.rstrip("\n"))
            if match:
                entries[match.group(1)] = (match.group(2), match.group(3))
    return entries


def found_files(entries):
    """(what, path) for everything the configuration found."""
    found = []
    for name, (kind, value) in sorted(entries.items()):
        if kind == "FILEPATH" and os.path.isabs(value) and os.path.isfile(value):
            found.append((name, value))
        elif kind == "PATH" and name.endswith("_DIR") and os.path.isdir(value):
            configs = [f for f in os.listdir(value)
                       if f.endswith("Config.cmake") or f.endswith("-config.cmake")]
            if configs:
                found.append((name, os.path.join(value, sorted(configs)[0])))
        elif kind == "INTERNAL" and name.startswith("FIND_PACKAGE_MESSAGE_DETAILS_"):
            first = re.match(r"^\[([^\]]*)\]", value)
            if first and os.path.isabs(first.group(1)) and os.path.exists(first.group(1)):
                found.append((name[len("FIND_PACKAGE_MESSAGE_DETAILS_"):],
                              first.group(1)))
        elif kind == "INTERNAL" and name == "CMAKE_COMMAND":
            found.append(("cmake", value))
    pkg_config = entries.get("PKG_CONFIG_EXECUTABLE", ("", ""))[1]
    for name, (kind, value) in sorted(entries.items()):
        if kind == "INTERNAL" and name.endswith("_MODULE_NAME"):
            for module in value.split(";"):
                module = re.split(r"[<>=\s]", module)[0]
                pc_dir = subprocess.run(
                    [pkg_config, "--variable=pcfiledir", module],
                    capture_output=True, text=True).stdout.strip()
                found.append(("pkg-config module " + module,
                              os.path.join(pc_dir, module + ".pc")))
    return found


def owners(path):
    """The packages that own PATH (or what it links to), or []."""
    candidates = [path, os.path.realpath(path)]
    for candidate in list(candidates):
        if candidate.startswith("/usr/"):
            candidates.append(candidate[len("/usr"):])  # merged /usr
    for candidate in candidates:
        result = subprocess.run(["dpkg-query", "-S", candidate],
                                capture_output=True, text=True)
        if result.returncode != 0:
            continue
        packages = set()
        for line in result.stdout.splitlines():
            if line.startswith("diversion "):
                continue
            names, _, owned = line.partition(": ")
            if owned.strip() == candidate:
                packages.update(n.strip().split(":")[0] for n in names.split(","))
        if packages:
            return sorted(packages)
    return []


def installed_packages():
    """name -> (essential, priority, provides, [dependency alternatives])."""
    out = subprocess.run(
        ["dpkg-query", "-W", "-f",
         "${db:Status-Abbrev}\x1f${Package}\x1f${Essential}\x1f${Priority}"
         "\x1f${Provides}\x1f${Pre-Depends}, ${Depends}\n"],
        check=True, capture_output=True, text=True).stdout
    packages = {}
    for line in out.splitlines():
        status, name, essential, priority, provides, depends = line.split("\x1f")
        if not status.startswith("ii"):
            continue
        groups = []
        for group in depends.split(","):
            alternatives = [re.split(r"[\s(:]", a.strip())[0]
                            for a in group.split("|")]
            alternatives = [a for a in alternatives if a]
            if alternatives:
                groups.append(alternatives)
        provided = [re.split(r"[\s(:]", p.strip())[0]
                    for p in provides.split(",") if p.strip()]
        packages[name] = (essential == "yes", priority, provided, groups)
    return packages


def closure(roots, packages):
    """The installed packages that ROOTS bring: themselves and every
    installed alternative of their dependencies, transitively."""
    providers = {}
    for name, (_, _, provided, _) in packages.items():
        for virtual in provided:
            providers.setdefault(virtual, set()).add(name)
    seen = set()
    todo = list(roots)
    while todo:
        name = todo.pop()
        for real in ({name} if name in packages else set()) | providers.get(name, set()):
            if real in seen:
                continue
            seen.add(real)
            for group in packages[real][3]:
                todo.extend(group)
    return seen


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    source_dir, work_dir, cmake = sys.argv[1:]
    if not shutil.which("dpkg-query"):
        print("not a Debian/Ubuntu system: nothing to check")
        return 77
    options = shell_list(source_dir, "demo_build.sh", "QERN_DEMO_CMAKE_OPTIONS")
    demo_list = [p.split(":")[0] for p in
                 shell_list(source_dir, "packages.sh", "QERN_DEMO_PACKAGES")]
    build_dir = os.path.join(work_dir, "demo-configuration")
    shutil.rmtree(build_dir, ignore_errors=True)
    configure = subprocess.run([cmake, "-S", source_dir, "-B", build_dir] + options,
                               capture_output=True, text=True)
    if configure.returncode != 0:
        print("configuring the demo's build failed:\n" + configure.stdout +
              configure.stderr)
        return 1

    packages = installed_packages()
    base = [name for name, (essential, priority, _, _) in packages.items()
            if essential or priority == "required"]
    from_list = closure(demo_list, packages)
    everywhere = closure(base, packages)

    problems = []
    checked = 0
    for what, path in found_files(read_cache(build_dir)):
        checked += 1
        owned_by = owners(path)
        if not owned_by:
            problems.append(f"{what} = {path}: no Debian package installs it")
        elif not any(p in from_list or p in everywhere for p in owned_by):
            problems.append(f"{what} = {path}: from {', '.join(owned_by)}, "
                            "which the demo's list does not install")
    print(f"demo options: {' '.join(options)}")
    print(f"demo packages: {' '.join(demo_list)}")
    print(f"checked {checked} things the configuration found")
    if problems:
        print("the demo's build needs what its list does not install "
              "(add it to QERN_DEMO_PACKAGES in scripts/lib/packages.sh, or "
              "leave it out of the demo's configuration):")
        for problem in problems:
            print("  " + problem)
        return 1
    print("everything comes from the demo's list or from every Debian system")
    return 0


if __name__ == "__main__":
    sys.exit(main())
