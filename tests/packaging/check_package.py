"""Installation, the Debian package and the user documentation, checked with
the real build.

usage: check_package.py CHECK --build DIR --source DIR --version X.Y.Z
                        --debian-version X.Y.Z-R --cmake PATH --cpack PATH
                        --quiltra PATH
CHECK is one of:
  install  `cmake --install` into a scratch prefix: exactly the expected files,
           and the installed programs make and stitch a montage
  deb      `cpack -G DEB` into a scratch directory: the package's name, fields
           and contents, its copyright file and changelog, then its programs,
           unpacked with dpkg-deb -x (never installed), make and stitch a
           montage
  lintian  the same package through lintian: no error (warnings are listed)
  docs     --help and --version on the real binary; the README, --help and the
           man page list the same exit statuses with the same messages; the
           man pages render without a warning
Exit status 0 when the check passed, 1 when it failed, 77 (CTest's skip) when
a program it needs is missing.
"""

import argparse
import gzip
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

SKIP = 77

# The files an installation holds, relative to its prefix.
MAN_DIR = "share/man/man1/"
MAN_PAGES = ("quiltra.1", "quiltra-make-montage.1")
INSTALLED_FILES = {
    "bin/quiltra",
    "bin/quiltra-make-montage",
    "share/doc/quiltra/README.md",
    "share/doc/quiltra/LICENSE",
    *(MAN_DIR + page for page in MAN_PAGES),
}
PROGRAMS = {"bin/quiltra", "bin/quiltra-make-montage"}
# In the Debian package the license is the machine-readable copyright file,
# beside the package's changelog.
DOC_DIR = "share/doc/quiltra/"
DEB_DOC_FILES = {DOC_DIR + "copyright", DOC_DIR + "changelog.Debian.gz"}
COPYRIGHT_FORMAT = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
# The libraries the stitcher links against, by their Debian package.
REQUIRED_DEPENDS = {"libc6", "libstdc++6", "libtiff6"}

# A small montage with its description file, so the stitcher's two-argument
# form (the one users run most) is what the installed binary is tried with.
MONTAGE = ["--grid", "3", "2", "--tile", "40", "24", "--pages", "2", "--overlap", "10"]
SETTINGS_LINE = "X=3, Y=2, overlap=10\n"


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def run(args, cwd=None, timeout=120):
    return subprocess.run([str(a) for a in args], cwd=cwd, capture_output=True, text=True,
                          timeout=timeout, check=False)


def run_ok(args, what, cwd=None):
    result = run(args, cwd=cwd)
    check(result.returncode == 0,
          f"{what} failed with status {result.returncode}:\n{result.stdout}{result.stderr}")
    return result


def stitch_with(bin_dir, options, scratch):
    """Makes a montage and stitches it with the programs in bin_dir, then checks
    the stack byte for byte against the build's own quiltra on the same tiles."""
    tiles = os.path.join(scratch, "tiles")
    run_ok([os.path.join(bin_dir, "quiltra-make-montage"), tiles, *MONTAGE],
           "quiltra-make-montage")
    stitched = os.path.join(scratch, "stack.tif")
    result = run_ok([os.path.join(bin_dir, "quiltra"), stitched, tiles], "the installed quiltra")
    check(result.stdout.startswith(SETTINGS_LINE),
          f"the installed quiltra printed {result.stdout!r}, not the settings {SETTINGS_LINE!r}")
    reference = os.path.join(scratch, "reference.tif")
    run_ok([options.quiltra, reference, tiles], "the build's quiltra")
    with open(stitched, "rb") as got, open(reference, "rb") as want:
        check(got.read() == want.read(),
              "the installed quiltra wrote another stack than the build's quiltra")


def check_install(options, scratch):
    prefix = os.path.join(scratch, "prefix")
    run_ok([options.cmake, "--install", options.build, "--prefix", prefix], "cmake --install")
    installed = set()
    for root, _, files in os.walk(prefix):
        installed.update(os.path.relpath(os.path.join(root, f), prefix) for f in files)
    check(installed == INSTALLED_FILES,
          f"installed {sorted(installed)}, expected {sorted(INSTALLED_FILES)}")
    for program in PROGRAMS:
        mode = os.stat(os.path.join(prefix, program)).st_mode
        check(mode & stat.S_IXOTH, f"{program} is not executable for everyone")
    with open(os.path.join(prefix, MAN_DIR, "quiltra.1"), encoding="utf-8") as page:
        check(f'"quiltra {options.version}"' in page.readline(),
              "the installed man page does not carry the version")
    stitch_with(os.path.join(prefix, "bin"), options, scratch)


def package_names(depends):
    """`libc6 (>= 2.34), libtiff6 (>= 4.0.3)` -> {"libc6", "libtiff6"}."""
    names = set()
    for item in depends.split(","):
        for alternative in item.split("|"):
            names.add(alternative.strip().split(" ")[0])
    return names


def build_deb(options, scratch):
    """The package as `cpack -G DEB` makes it, and the architecture it is for."""
    missing = [tool for tool in ("dpkg-deb", "dpkg-shlibdeps", "file") if not shutil.which(tool)]
    if missing:
        print(f"skipped: not found: {', '.join(missing)} (Debian packages dpkg, dpkg-dev, file)")
        sys.exit(SKIP)
    out = os.path.join(scratch, "out")
    run_ok([options.cpack, "-G", "DEB", "--config",
            os.path.join(options.build, "CPackConfig.cmake"), "-B", out], "cpack -G DEB",
           cwd=scratch)
    architecture = run_ok(["dpkg", "--print-architecture"], "dpkg").stdout.strip()
    deb = os.path.join(out, f"quiltra_{options.debian_version}_{architecture}.deb")
    check(os.path.isfile(deb), f"no {os.path.basename(deb)} among {os.listdir(out)}")
    return deb, architecture


def license_terms(source):
    """The LICENSE's lines after its copyright line, as the copyright file's
    License field continues them: indented by one, " ." for an empty line."""
    with open(os.path.join(source, "LICENSE"), encoding="utf-8") as text:
        lines = text.read().strip().split("\n")
    start = next(n for n, line in enumerate(lines) if line.startswith("Copyright ")) + 1
    while not lines[start]:
        start += 1
    return [" " + (line or ".") for line in lines[start:]]


def check_deb_docs(options, root):
    """The copyright file in the machine-readable format with the LICENSE's
    terms, and the changelog gzipped without name or time stamp."""
    with open(os.path.join(root, "usr", DOC_DIR, "copyright"), encoding="utf-8") as text:
        copyright_lines = text.read().split("\n")
    check(copyright_lines[0] == COPYRIGHT_FORMAT,
          f"the copyright file starts {copyright_lines[0]!r}, not {COPYRIGHT_FORMAT!r}")
    for field in ("Files: *", "Copyright: 2026 The Quiltra developers",
                  "License: BSD-3-Clause"):
        check(field in copyright_lines, f"the copyright file has no line {field!r}")
    stand_alone = len(copyright_lines) - 1 - copyright_lines[::-1].index("License: BSD-3-Clause")
    terms = [line for line in copyright_lines[stand_alone + 1:] if line]
    check(terms == license_terms(options.source),
          "the copyright file's license text is not the LICENSE's")

    changelog = os.path.join(root, "usr", DOC_DIR, "changelog.Debian.gz")
    with open(changelog, "rb") as packed:
        header = packed.read(10)
    # Flags (byte 3) without FNAME, and a zero time stamp (bytes 4 to 7).
    check(header[:3] == b"\x1f\x8b\x08" and not header[3] & 0x08 and header[4:8] == bytes(4),
          "changelog.Debian.gz is not gzipped without name and time stamp (gzip -n)")
    with gzip.open(changelog, "rt", encoding="utf-8") as text:
        first = text.readline()
    check(first.startswith(f"quiltra ({options.debian_version}) "),
          f"the changelog's first line is {first!r}, not for version {options.debian_version}")


def check_deb(options, scratch):
    deb, architecture = build_deb(options, scratch)

    fields = {}
    for name in ("Package", "Version", "Architecture", "Maintainer", "Section", "Depends",
                 "Description"):
        fields[name] = run_ok(["dpkg-deb", "-f", deb, name], "dpkg-deb -f").stdout.strip()
        check(fields[name], f"the package has no {name} field")
    check(fields["Package"] == "quiltra", f"Package is {fields['Package']!r}")
    check(fields["Version"] == options.debian_version, f"Version is {fields['Version']!r}")
    check(fields["Architecture"] == architecture, f"Architecture is {fields['Architecture']!r}")
    check(fields["Section"] in ("science", "graphics"), f"Section is {fields['Section']!r}")
    check(re.fullmatch(r".+ <[^<>@\s]+@[^<>@\s]+>", fields["Maintainer"]),
          f"Maintainer {fields['Maintainer']!r} is not NAME <ADDRESS>")
    check("\n" in fields["Description"], "the Description has no long text")
    depends = package_names(fields["Depends"])
    check(REQUIRED_DEPENDS <= depends,
          f"Depends is {fields['Depends']!r}, lacking {sorted(REQUIRED_DEPENDS - depends)}")
    print(f"Depends: {fields['Depends']}")

    # Lines such as "-rwxr-xr-x root/root 52344 2026-12-16 10:00 ./usr/bin/quiltra".
    listing = run_ok(["dpkg-deb", "-c", deb], "dpkg-deb -c").stdout
    entries = {}
    for line in listing.splitlines():
        parts = line.split(maxsplit=5)
        check(len(parts) == 6, f"unexpected dpkg-deb -c line {line!r}")
        entries[parts[5]] = (parts[0], parts[1])
    for path, (mode, owner) in entries.items():
        check(owner == "root/root", f"{path} belongs to {owner}")
    files = {path[len("./usr/"):] for path, (mode, _) in entries.items() if mode[0] == "-"}
    # As in Debian's own packages, the manual pages are gzipped.
    expected = {f"{path}.gz" if path.startswith(MAN_DIR) else path for path in INSTALLED_FILES}
    expected = expected - {DOC_DIR + "LICENSE"} | DEB_DOC_FILES
    check(files == expected, f"the package holds {sorted(files)}, expected {sorted(expected)}")
    for program in PROGRAMS:
        check(entries["./usr/" + program][0] == "-rwxr-xr-x",
              f"{program} has mode {entries['./usr/' + program][0]}")

    root = os.path.join(scratch, "root")
    run_ok(["dpkg-deb", "-x", deb, root], "dpkg-deb -x")
    for program in PROGRAMS:
        described = run_ok(["file", "-b", os.path.join(root, "usr", program)], "file").stdout
        check(", stripped" in described, f"{program} is not stripped: {described.strip()}")
    check_deb_docs(options, root)
    for page in MAN_PAGES:
        with gzip.open(os.path.join(root, "usr", MAN_DIR, page + ".gz"), "rb") as packed, \
                open(os.path.join(options.build, "doc", page), "rb") as built:
            check(packed.read() == built.read(), f"the packaged {page} differs from the built one")
    stitch_with(os.path.join(root, "usr/bin"), options, scratch)


def check_lintian(options, scratch):
    lintian = shutil.which("lintian")
    if not lintian:
        print("skipped: lintian not found (Debian package lintian)")
        sys.exit(SKIP)
    deb, _ = build_deb(options, scratch)
    result = run([lintian, "--fail-on", "error", deb], timeout=600)
    # Tags one per line, "E: quiltra: tag [where]"; errors fail, the rest is
    # listed for whoever looks.
    tags = [line for line in result.stdout.splitlines() if re.match(r"[EWIPX]: ", line)]
    for tag in tags:
        print(tag)
    errors = [tag for tag in tags if tag.startswith("E: ")]
    check(result.returncode == 0 and not errors,
          f"lintian reports errors (status {result.returncode}):\n{result.stdout}{result.stderr}")


def quoted(text, opening, closing):
    return re.findall(re.escape(opening) + "(.+?)" + re.escape(closing), text)


def add_status(statuses, status, messages):
    statuses.setdefault(status, set()).update(messages)


def help_statuses(help_text):
    """Entries "  N  ..." under "Exit status", continued by deeper indented
    lines; the messages are in double quotes."""
    section = help_text.split("\nExit status", 1)
    check(len(section) == 2, "--help has no exit status section")
    entries = []
    for line in section[1].split("\n")[1:]:
        if not line.strip():
            break
        start = re.match(r"  (\d)  (.*)", line)
        if start:
            entries.append([int(start.group(1)), start.group(2)])
        else:
            check(entries and line.startswith("       "), f"--help: stray line {line!r}")
            entries[-1][1] += " " + line.strip()
    statuses = {}
    for status, text in entries:
        add_status(statuses, status, quoted(text, '"', '"'))
    return statuses


def readme_statuses(readme):
    """Rows "| N | messages | meaning |" of the table under "## Exit statuses";
    the messages are the code spans of the second column."""
    section = readme.split("\n## Exit statuses\n", 1)
    check(len(section) == 2, "the README has no Exit statuses section")
    statuses = {}
    for line in section[1].split("\n## ", 1)[0].splitlines():
        cells = line.split("|")
        if len(cells) >= 4 and cells[1].strip().isdigit():
            add_status(statuses, int(cells[1]), quoted(cells[2], "`", "`"))
    return statuses


def man_statuses(rendered):
    """The tagged paragraphs of EXIT STATUS as groff lays them out on lines too
    wide to wrap: the status at the indent, the text after it."""
    section = rendered.split("\nEXIT STATUS\n", 1)
    check(len(section) == 2, "the man page has no EXIT STATUS section")
    statuses = {}
    for line in section[1].splitlines():
        if line and not line.startswith(" "):
            break
        entry = re.match(r" {7}(\d) +(.*)", line)
        if entry:
            add_status(statuses, int(entry.group(1)), quoted(entry.group(2), "\u201c", "\u201d"))
    return statuses


def check_docs(options, scratch):
    quiltra = options.quiltra
    answers = {}
    for request in ("--help", "--version"):
        result = run([quiltra, request], cwd=scratch)
        check(result.returncode == 0 and result.stderr == "" and result.stdout,
              f"quiltra {request}: status {result.returncode}, stderr {result.stderr!r}")
        answers[request] = result.stdout
    check(answers["--version"] == f"quiltra {options.version}\n",
          f"quiltra --version printed {answers['--version']!r}")
    check(answers["--help"].startswith("Usage: quiltra OUTPUT INPUTDIR"),
          "quiltra --help does not start with the usage")
    check(os.listdir(scratch) == [], "--help or --version left a file behind")

    groff = shutil.which("groff")
    if not groff:
        print("skipped: groff not found (Debian package groff-base)")
        sys.exit(SKIP)
    pages = [os.path.join(options.build, "doc", page) for page in MAN_PAGES]
    for page in pages:
        with open(page, encoding="utf-8") as text:
            check(f'"quiltra {options.version}"' in text.readline(),
                  f"{os.path.basename(page)} does not carry the version in its title line")
        linted = run([groff, "-man", "-ww", "-z", page])
        check(linted.returncode == 0 and linted.stderr == "",
              f"groff warns about {os.path.basename(page)}:\n{linted.stderr}")
    rendered = run_ok([groff, "-man", "-Tutf8", "-rLL=300n", "-P-cbou", pages[0]],
                      "groff").stdout

    with open(os.path.join(options.source, "README.md"), encoding="utf-8") as readme:
        readme_text = readme.read()
    with open(pages[0], encoding="utf-8") as page:
        man_source = page.read().replace("\\-", "-")
    # Every option --help lists is in the README and the man page too.
    for option in re.findall(r"^  (?:-\w, |    )(--[a-z][a-z-]*)", answers["--help"], re.M):
        check(f"`{option}" in readme_text, f"the README does not list {option}")
        check(re.search(r"^\.B[IR]? .*" + re.escape(option) + r"(?![a-z-])", man_source, re.M),
              f"the man page does not list {option}")
    # Every long option --help names anywhere is in the README and the man page too.
    man_text = rendered.replace("\u2212", "-").replace("\u2010", "-")
    long_option = re.compile(r"(?<![\w-])--[a-z][a-z-]*[a-z]")
    for name in sorted(set(long_option.findall(answers["--help"]))):
        for where, text in (("README", readme_text), ("man page", man_text)):
            check(name in set(long_option.findall(text)), f"--help lists {name}, the {where} does not")
    listed = {
        "--help": help_statuses(answers["--help"]),
        "README": readme_statuses(readme_text),
        "man page": man_statuses(rendered),
    }
    reference = listed["--help"]
    check(reference and 0 in reference, "--help lists no exit status 0")
    for where, statuses in listed.items():
        for status in sorted(set(statuses) | set(reference)):
            check(statuses.get(status) == reference.get(status),
                  f"status {status}: --help lists {sorted(reference.get(status, []))}, "
                  f"{where} {sorted(statuses.get(status, []))}")
    print("statuses:", {status: sorted(messages) for status, messages in reference.items()})


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("check", choices=("install", "deb", "lintian", "docs"))
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--debian-version", required=True)
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--quiltra", required=True, help="the build's quiltra")
    options = parser.parse_args()
    options.build, options.source, options.quiltra = (
        os.path.abspath(path) for path in (options.build, options.source, options.quiltra))
    checks = {"install": check_install, "deb": check_deb, "lintian": check_lintian,
              "docs": check_docs}
    with tempfile.TemporaryDirectory(prefix="quiltra-package-") as scratch:
        try:
            checks[options.check](options, scratch)
        except Failure as failure:
            print(f"FAILED: {failure}")
            return 1
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
