#!/usr/bin/env python3
"""The Debian package and the installed tree: every file in place, the dependencies that
bring what the program needs at run time, and desktop entry and metainfo that validate.

Usage: check.py BUILD_DIR SOURCE_DIR SCRATCH_DIR
"""
import glob
import os
import shutil
import subprocess
import sys

build, source, scratch = sys.argv[1:4]
shutil.rmtree(scratch, ignore_errors=True)
os.makedirs(scratch)
failures = []


def expect(ok, what):
    if not ok:
        failures.append(what)
        print("FAILED:", what)


EXPECTED = [
    "usr/bin/kadrel",
    "usr/libexec/kadrel/kadrel-decode",
    "usr/libexec/kadrel/kadrel-encode",
    "usr/share/applications/org.kadrel.Kadrel.desktop",
    "usr/share/metainfo/org.kadrel.Kadrel.metainfo.xml",
    "usr/share/icons/hicolor/scalable/apps/kadrel.svg",
    "usr/share/man/man1/kadrel.1.gz",
    "usr/share/doc/kadrel/copyright",
    "usr/share/doc/kadrel/changelog.gz",
]

PROGRAMS = ("usr/bin/kadrel", "usr/libexec/kadrel/kadrel-decode", "usr/libexec/kadrel/kadrel-encode")

# What lintian may still say of the package, by tag, each with the reason it is kept.
# Any other error or warning it gives fails the test.
LINTIAN_KEPT = {}

# The package, built from the install rules.
out = subprocess.run(["cpack", "-G", "DEB", "-B", scratch], cwd=build, capture_output=True, text=True)
expect(out.returncode == 0, "cpack -G DEB: " + out.stdout[-2000:] + out.stderr[-2000:])
debs = glob.glob(os.path.join(scratch, "*.deb"))
expect(len(debs) == 1, f"one .deb, found {debs}")
if debs:
    root = os.path.join(scratch, "root")
    subprocess.run(["dpkg-deb", "-x", debs[0], root], check=True)
    for f in EXPECTED:
        expect(os.path.isfile(os.path.join(root, f)), f"{f} in the package")
    for f in PROGRAMS:
        expect(os.access(os.path.join(root, f), os.X_OK), f"{f} executable")
    depends = subprocess.run(["dpkg-deb", "-f", debs[0], "Depends"], capture_output=True,
                             text=True, check=True).stdout
    for need in ("libqt6widgets6", "qt6-qpa-plugins", "qt6-wayland", "qt6-image-formats-plugins", "libqt6svg6",
                 "fonts-noto-cjk", "libjpeg62-turbo", "libpng16-16", "libtiff6", "libjxr0",
                 "libgif7", "libimagequant0", "libheif1", "libavif15", "libjxl0.7", "liblcms2-2", "libexif12", "libwebp7", "libwebpmux3"):
        expect(need in depends, f"Depends names {need}: {depends.strip()}")
    # Every library the three programs link is one a dependency brings (or libc's own).
    for f in PROGRAMS:
        ldd = subprocess.run(["ldd", os.path.join(root, f)], capture_output=True, text=True).stdout
        expect("not found" not in ldd, f"{f} finds every library:\n{ldd}")
    # lintian, as a distribution would run it on the package.
    out = subprocess.run(["lintian", "--tag-display-limit", "0", "--allow-root", debs[0]],
                         capture_output=True, text=True)
    said = [line for line in out.stdout.splitlines()
            if line[:2] in ("E:", "W:") and line.split()[2] not in LINTIAN_KEPT]
    expect(not said, "lintian says:\n" + "\n".join(said))
    # The programs are stripped, built with the hardening flags Debian uses.
    for f in PROGRAMS:
        path = os.path.join(root, f)
        sections = subprocess.run(["readelf", "-S", "-W", path], capture_output=True, text=True).stdout
        expect(".debug_info" not in sections, f"{f} stripped")
        dynamic = subprocess.run(["readelf", "-d", "-W", path], capture_output=True, text=True).stdout
        expect("BIND_NOW" in dynamic or "(NOW)" in dynamic, f"{f} bound at start: {dynamic}")
        header = subprocess.run(["readelf", "-h", "-W", path], capture_output=True, text=True).stdout
        expect("DYN (" in header, f"{f} position-independent")
        symbols = subprocess.run(["readelf", "--dyn-syms", "-W", path], capture_output=True, text=True).stdout
        expect("__stack_chk_fail" in symbols, f"{f} has stack guards")
    # The installed program finds its decoder and encoder where the package put them.
    with open(os.path.join(source, "app", "Entry.cpp")) as entry:
        text = entry.read()
        expect("../libexec/kadrel/" in text and '"kadrel-decode"' in text and '"kadrel-encode"' in text,
               "the program looks in ../libexec/kadrel")

desktop = os.path.join(source, "data", "org.kadrel.Kadrel.desktop")
out = subprocess.run(["desktop-file-validate", desktop], capture_output=True, text=True)
expect(out.returncode == 0 and not out.stdout.strip(), "desktop-file-validate: " + out.stdout)
# Docks match the X11 window, whose class is the program's name, to this entry.
with open(desktop) as entry:
    expect("StartupWMClass=kadrel\n" in entry.read(), "the desktop entry names the window class")
meta = os.path.join(source, "data", "org.kadrel.Kadrel.metainfo.xml")
out = subprocess.run(["appstreamcli", "validate", "--no-net", meta], capture_output=True, text=True)
expect(out.returncode == 0, "appstreamcli validate: " + out.stdout + out.stderr)

sys.exit(1 if failures else 0)
