#!/usr/bin/env python3
"""The program on a Wayland session with nothing but WAYLAND_DISPLAY set: it starts on
Wayland (no X11 display to fall back on) and shows its window with the desktop entry's id.
A headless Weston is the compositor.

Usage: wayland.py KADREL SCRATCH_DIR
Exits 77 (skipped) where Weston cannot be started, except in CI, where that fails.
"""
import os
import shutil
import subprocess
import sys
import time

kadrel, scratch = sys.argv[1:3]
shutil.rmtree(scratch, ignore_errors=True)
runtime = os.path.join(scratch, "runtime")
os.makedirs(runtime, mode=0o700)


def cannot_run(why):
    print(why)
    sys.exit(1 if os.environ.get("CI") else 77)


weston = shutil.which("weston")
if not weston:
    cannot_run("weston is not installed")
socket = "kadrel-test"
compositor = subprocess.Popen(
    [weston, "--backend=headless-backend.so", "--socket=" + socket, "--width=1280",
     "--height=900", "--idle-time=0"],
    env={"XDG_RUNTIME_DIR": runtime, "PATH": os.environ.get("PATH", "")},
    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
try:
    for _ in range(100):
        if os.path.exists(os.path.join(runtime, socket)):
            break
        time.sleep(0.05)
    else:
        cannot_run("weston did not start")
    # Nothing of an X11 session: no DISPLAY, no XDG_SESSION_TYPE, no QT_QPA_PLATFORM.
    env = {"XDG_RUNTIME_DIR": runtime, "WAYLAND_DISPLAY": socket, "HOME": scratch,
           "WAYLAND_DEBUG": "client"}
    program = subprocess.Popen([kadrel], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True)
    said = []
    deadline = time.time() + 20
    shown = False
    while time.time() < deadline and program.poll() is None:
        line = program.stderr.readline()
        said.append(line)
        if 'set_app_id("org.kadrel.Kadrel")' in line:
            shown = True
            break
    ended = program.poll()
    program.kill()
    program.wait()
    if not shown:
        print("no Wayland window with the app id; exit", ended)
        print("".join(said[-20:]))
        sys.exit(1)
    print("started on Wayland with the app id org.kadrel.Kadrel")
finally:
    compositor.kill()
    compositor.wait()
