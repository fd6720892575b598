#!/usr/bin/python3
"""Fails when a library includes a header it must not see.

Rules, checked on every file under libs/:
- No library includes a header of agent/ or apps/.
- A library includes another library's headers only when its CMakeLists
  links that library (directly or through the libraries it links): the link
  graph is read from the pemvo_library() and target_link_libraries() calls.
- FORBIDDEN below holds the arrows that must never exist, whatever the link
  graph says (a link added to make an include compile fails too).

A library is a folder libs/<dir>; its headers are the first path component
of its include/ subfolders (libs/rd-core/include/rd_core/... -> "rd_core").
A folder that does not exist yet is simply not checked, so a library named
here is covered as soon as it lands.

Usage: scripts/check-layering.py [checkout]   (exit status 1 on a breach)
"""

import os
import re
import sys

# library folder -> library folders it must never include or link.
FORBIDDEN = {
    "wg": {"netstack", "meshsock", "vpn-node"},
    "netstack": {"vpn-node"},
}

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c", ".inc", ".ipp")
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
CALL_RE = re.compile(r"\b(pemvo_library|target_link_libraries)\s*\(([^)]*)\)", re.S)
KEYWORDS = {"SOURCES", "PUBLIC_LIBS", "PRIVATE_LIBS", "PUBLIC", "PRIVATE", "INTERFACE"}


def library_folders(root):
    libs = os.path.join(root, "libs")
    return sorted(d for d in os.listdir(libs) if os.path.isfile(os.path.join(libs, d, "CMakeLists.txt")))


def include_names(root, lib):
    inc = os.path.join(root, "libs", lib, "include")
    if not os.path.isdir(inc):
        return set()
    return {d for d in os.listdir(inc) if os.path.isdir(os.path.join(inc, d))}


def cmake_calls(root, lib):
    path = os.path.join(root, "libs", lib, "CMakeLists.txt")
    with open(path, encoding="utf-8") as f:
        text = re.sub(r"#[^\n]*", "", f.read())
    for kind, body in CALL_RE.findall(text):
        words = body.split()
        if words:
            yield kind, words[0], [w for w in words[1:] if w not in KEYWORDS]


def link_graph(root, libs):
    """Returns (folder -> folders it links directly)."""
    owner = {}  # target -> folder
    calls = {lib: list(cmake_calls(root, lib)) for lib in libs}
    for lib, found in calls.items():
        for kind, target, _ in found:
            if kind == "pemvo_library":
                owner[target] = lib
    graph = {lib: set() for lib in libs}
    for lib, found in calls.items():
        for _, target, words in found:
            if owner.get(target) != lib:
                continue
            graph[lib].update(owner[w] for w in words if w in owner and owner[w] != lib)
    return graph


def closure(graph, lib):
    seen, todo = set(), [lib]
    while todo:
        for dep in graph[todo.pop()]:
            if dep not in seen:
                seen.add(dep)
                todo.append(dep)
    seen.discard(lib)
    return seen


def program_headers(root):
    """Base names of headers under agent/ and apps/, for bare includes."""
    names = {}
    for top in ("agent", "apps"):
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for f in files:
                if f.endswith((".h", ".hpp")):
                    names.setdefault(f, os.path.relpath(os.path.join(dirpath, f), root))
    return names


def check(root):
    libs = library_folders(root)
    graph = link_graph(root, libs)
    header_owner = {}
    for lib in libs:
        for name in include_names(root, lib):
            header_owner[name] = lib
    programs = program_headers(root)
    program_dirs = tuple(os.path.join(root, top) + os.sep for top in ("agent", "apps"))
    faults = []

    for lib in libs:
        for dep in sorted(graph[lib] & FORBIDDEN.get(lib, set())):
            faults.append(f"libs/{lib}/CMakeLists.txt: links libs/{dep}, which libs/{lib} must never use")

    for lib in libs:
        allowed = closure(graph, lib) | {lib}
        base = os.path.join(root, "libs", lib)
        own_dirs = [os.path.join(base, "include"), os.path.join(base, "src")]
        for dirpath, _, files in os.walk(base):
            for f in sorted(files):
                if not f.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(dirpath, f)
                rel = os.path.relpath(path, root)
                with open(path, encoding="utf-8", errors="replace") as fh:
                    text = fh.read()
                for m in INCLUDE_RE.finditer(text):
                    inc = m.group(1)
                    line = text.count("\n", 0, m.start()) + 1
                    where = f"{rel}:{line}: #include \"{inc}\""
                    local = [os.path.normpath(os.path.join(d, inc)) for d in [dirpath] + own_dirs]
                    hit = next((p for p in local if os.path.isfile(p)), None)
                    if hit and hit.startswith(program_dirs):
                        faults.append(f"{where}: a library never includes agent/ or apps/")
                        continue
                    first = inc.split("/", 1)[0]
                    if "/" in inc and first in header_owner:
                        dep = header_owner[first]
                        if dep in FORBIDDEN.get(lib, set()):
                            faults.append(f"{where}: libs/{lib} must never include libs/{dep}")
                        elif dep not in allowed:
                            faults.append(f"{where}: libs/{lib} does not link libs/{dep}")
                        continue
                    if not hit and "/" not in inc and inc in programs:
                        faults.append(f"{where}: looks like {programs[inc]}; a library never includes agent/ or apps/")
    return faults


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    faults = check(root)
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"layering: {len(faults)} breach(es)", file=sys.stderr)
        return 1
    print("layering: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
