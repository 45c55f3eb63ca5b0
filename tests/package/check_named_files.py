"""Checks that the documents a package installs name only files a user has.

    check_named_files.py PACKAGE_ROOT SOURCE_DIR BUILD_DIR

Looks in every document the unpacked package installs (Markdown, the manual
page, the clients' files) for paths: absolute ones under /usr/share must be
in the package; relative ones written as code (`scripts/demo`, `tests/...`,
`docs/...`) must be installed or in the source repository, and a document that names a file of
the repository that is not installed must say that such files are in the
source repository; build/... paths must be programs the build makes or exist
in the build tree. A path with a <placeholder> names a pattern, not a
file, and is not checked, nor is one that ends in "...". Prints each problem and exits 1 if there was any.
"""

import gzip
import os
import re
import subprocess
import sys

CODE = re.compile(r"`([^`\n]+)`")
RELATIVE = re.compile(
    r"(?<![\w./$-])((?:scripts|tests|docs|clients|build|packaging|bench|src|fuzz|cmake)/[\w./+-]*)")
ABSOLUTE = re.compile(r"(/usr/share/(?:doc/|man/man1/)?morvik-ble-helper[\w./-]*)")
INSTALLED_AS = {"docs/": "usr/share/doc/morvik-ble-helper/",
                "clients/": "usr/share/morvik-ble-helper/clients/"}


def documents(root):
    for folder in ("usr/share/doc/morvik-ble-helper", "usr/share/man", "usr/share/morvik-ble-helper"):
        for base, _, names in os.walk(os.path.join(root, folder)):
            for name in names:
                path = os.path.join(base, name)
                if name == "copyright":
                    continue
                opener = gzip.open if name.endswith(".gz") else open
                with opener(path, "rt", encoding="utf-8") as file:
                    yield os.path.relpath(path, root), file.read()


def main():
    root, source, build = sys.argv[1:4]
    tracked = subprocess.run(["git", "-C", source, "ls-files", "--cached", "--others", "--exclude-standard"], capture_output=True, text=True,
                             check=True).stdout.split("\n")
    in_repository = set(tracked)
    for path in tracked:
        parts = path.split("/")
        in_repository.update("/".join(parts[:i]) + "/" for i in range(1, len(parts)))
    # The programs the build makes, by name: a build without the optional
    # ones (the benchmarks need Google Benchmark) still documents them.
    executables = set()
    for path in tracked:
        if os.path.basename(path) == "CMakeLists.txt":
            with open(os.path.join(source, path), encoding="utf-8") as file:
                executables.update(re.findall(r"add_executable\((\S+)", file.read()))
    problems = []
    for name, text in documents(root):
        says_repository = "source repository" in " ".join(text.split())
        for match in ABSOLUTE.finditer(text):
            path = match.group(1).rstrip(".")
            if not os.path.exists(os.path.join(root, path.lstrip("/"))):
                problems.append("%s names %s, which the package does not install" % (name, path))
        named = [(m.group(1), code.group(1)[m.end():m.end() + 1] == "<")
                 for code in CODE.finditer(text) for m in RELATIVE.finditer(code.group(1))]
        for path, placeholder in named:
            if placeholder or path.endswith("..."):
                continue
            if path.startswith("build/"):
                made = path[len("build/"):]
                if made not in executables and not os.path.exists(os.path.join(build, made)):
                    problems.append("%s names %s, which the documented build does not make" % (name, path))
                continue
            installed = any(path.startswith(prefix)
                            and os.path.exists(os.path.join(root, target + path[len(prefix):]))
                            for prefix, target in INSTALLED_AS.items())
            if installed:
                continue
            if path not in in_repository:
                problems.append("%s names %s, which is neither installed nor in the repository" % (name, path))
            elif not says_repository:
                problems.append("%s names %s, which is only in the source repository, and does not say so"
                                % (name, path))
    for problem in sorted(set(problems)):
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
