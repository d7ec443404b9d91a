#!/usr/bin/env python3
"""One trim from open to save, in a real window under Xvfb, driven only by real X input.

Usage: road.py KADREL_BINARY WORKDIR [--maximised] [--scale FACTOR] [--shots DIR]

With --scale the program runs under QT_SCALE_FACTOR: the pointer's device pixels then fall
between the window's logical units, and the trims must follow the fractions.
Exits 77 (skipped) only when no X server can be had, and never in CI (CI set): there that
is a failure.
"""
import ctypes
import math
import os
import select
import shutil
import struct
import subprocess
import sys
import time

SKIP = 77
DESIGN_W, DESIGN_H = 1028, 646


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def trunc(x):
    return int(x)  # toward zero, as the program's rule


def lround(x):
    return int(math.floor(x + 0.5)) if x >= 0 else -int(math.floor(-x + 0.5))


def run(*args, **kw):
    return subprocess.run(list(args), check=True, capture_output=True, text=True, **kw).stdout


FAIL_SHOT = None


def fail(msg):
    print("FAIL:", msg)
    if FAIL_SHOT and os.environ.get("DISPLAY"):
        subprocess.run(["import", "-window", "root", FAIL_SHOT], capture_output=True)
        print("screen at the failure:", FAIL_SHOT)
    sys.exit(1)


def cannot_run(why):
    """In CI every tool is installed, so a road that cannot run is a failure there."""
    if os.environ.get("CI"):
        print("FAIL:", why)
        sys.exit(1)
    print("SKIP:", why)
    sys.exit(SKIP)


# How long a started server may take to answer its first client.
ANSWER_SECONDS = float(os.environ.get("KADREL_X_ANSWER_SECONDS", "30"))


class Display:
    def __init__(self, screen="1280x800"):
        self.screen = screen
        if not shutil.which("Xvfb"):
            cannot_run("Xvfb is not installed, no X server can be started")
        # A server that never answers is given up for a second one on another display.
        tried = []
        for _ in range(2):
            number = self.start(tried)
            if number is None:
                continue
            tried.append(number)
            if self.answers():
                return
            self.proc.kill()
            self.proc.wait()
        if not tried:
            cannot_run("no X server could be started")
        cannot_run("the X server started but never answered, on "
                   + " and ".join(f":{n}" for n in tried))

    def start(self, taken):
        """Starts Xvfb; its display number once it accepts clients, or None."""
        # Xvfb picks a free display itself and names it on the pipe only once it accepts
        # clients: a socket file alone can exist before the server listens. A second try
        # asks for a display above those tried.
        at = []
        if taken:
            n = max(taken) + 1
            while os.path.exists(f"/tmp/.X{n}-lock"):
                n += 1
            at = [f":{n}"]
        read_end, write_end = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", *at, "-displayfd", str(write_end), "-screen", "0",
                                      f"{self.screen}x24", "-nolisten", "tcp"], pass_fds=(write_end,),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        ready, _, _ = select.select([read_end], [], [], 20)
        number = os.read(read_end, 32).decode().strip() if ready else ""
        os.close(read_end)
        if not number.isdigit():
            self.proc.kill()
            self.proc.wait()
            return None
        self.name = f":{number}"
        os.environ["DISPLAY"] = self.name
        return int(number)

    def answers(self):
        # The number can come before the server takes connections.
        end = time.time() + ANSWER_SECONDS
        while time.time() < end:
            if subprocess.run(["xdotool", "getdisplaygeometry"], capture_output=True).returncode == 0:
                return True
            time.sleep(0.1)
        return False

    def close(self):
        self.proc.kill()


def xdo(*args):
    return run("xdotool", *[str(a) for a in args])


def wait_for(predicate, what, timeout=20):
    end = time.time() + timeout
    while time.time() < end:
        if predicate():
            return
        time.sleep(0.1)
    fail(f"timed out waiting for {what}")


def window(title):
    out = subprocess.run(["xdotool", "search", "--name", f"^{title}$"], capture_output=True,
                         text=True).stdout.split()
    return out[0] if out else None


def close_window(wid):
    # What a window manager sends when a person closes the window: WM_DELETE_WINDOW.
    x = ctypes.cdll.LoadLibrary("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                             ctypes.c_void_p]
    x.XFlush.argtypes = [ctypes.c_void_p]
    dpy = x.XOpenDisplay(None)
    protocols = x.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
    delete = x.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
    ev = bytearray(192)  # XClientMessageEvent inside the XEvent union, x86-64 layout
    struct.pack_into("i", ev, 0, 33)  # ClientMessage
    struct.pack_into("i", ev, 16, 1)  # send_event
    struct.pack_into("Q", ev, 32, int(wid))
    struct.pack_into("Q", ev, 40, protocols)
    struct.pack_into("i", ev, 48, 32)  # format
    struct.pack_into("q", ev, 56, delete)
    buf = (ctypes.c_char * 192).from_buffer(ev)
    x.XSendEvent(dpy, int(wid), 0, 0, ctypes.addressof(buf))
    x.XFlush(dpy)


class Geometry:
    """Where the controls are on screen (device pixels), from the window's client size."""

    def __init__(self, wid, factor):
        out = xdo("getwindowgeometry", "--shell", wid)
        g = dict(line.split("=") for line in out.split())
        self.x, self.y = int(g["X"]), int(g["Y"])
        self.w, self.h = int(g["WIDTH"]), int(g["HEIGHT"])
        self.k = factor
        # The window's size in its logical units, as Qt forms it from the device size.
        self.lw, self.lh = lround(self.w / factor), lround(self.h / factor)
        cw = 1015 + (self.lw - DESIGN_W)
        ch = 569 + (self.lh - DESIGN_H)
        fx, fy = cw / 1015, ch / 569
        self.fx, self.fy = fx, fy
        # Where the view's widget lies (the container rounds each child's edges): only to
        # choose points inside it, never to map them.
        l, t = lround(289 * fx), lround(8 * fy)
        r, b = lround((289 + 720) * fx), lround((8 + 553) * fy)
        self.view_x, self.view_y = self.at(8 + l, 72 + t)
        self.view_w, self.view_h = int((r - l) * factor), int((b - t) * factor)
        self.dx = self.lw - DESIGN_W  # the group box follows the right edge

    def at(self, lx, ly):
        """The device pixel of a position in the window's logical units."""
        return self.x + int(lx * self.k), self.y + int(ly * self.k)

    def logical(self, sx, sy):
        # The window's logical position (device / factor), then as the container scales:
        # (position in the container) / factor - the view's origin.
        wx, wy = (sx - self.x) / self.k, (sy - self.y) / self.k
        return (f32((wx - 8) / self.fx - 289), f32((wy - 72) / self.fy - 8))

    def rounded(self, sx, sy):
        """The same with the window's position rounded to whole units first."""
        wx, wy = lround((sx - self.x) / self.k), lround((sy - self.y) / self.k)
        return (f32((wx - 8) / self.fx - 289), f32((wy - 72) / self.fy - 8))

    def group(self, x, y):
        return self.at(828 + self.dx + x, y)


class Model:
    """The selection as the program's rules make it, worked out independently."""

    def __init__(self, w, h):
        self.sx, self.sy = f32(w / 720), f32(h / 553)
        self.left = self.top = self.ax = self.ay = 0
        self.right = self.bottom = 0.0
        self.last_x = self.last_y = self.width = self.height = 0.0

    def normalise(self):
        if self.ax > self.right:
            self.left, self.right = trunc(self.right), f32(self.ax)
        if self.ay > self.bottom:
            self.top, self.bottom = trunc(self.bottom), f32(self.ay)
        if self.right > self.ax:
            self.left = self.ax
        if self.bottom > self.ay:
            self.top = self.ay

    def press_left(self, lx, ly):
        self.left = trunc(self.sx * trunc(lx))
        self.top = trunc(self.sy * trunc(ly))
        self.ax, self.ay = self.left, self.top
        self.right, self.bottom = f32(self.left), f32(self.top)

    def move_select(self, lx, ly):
        self.right, self.bottom = f32(lx * self.sx), f32(ly * self.sy)
        self.normalise()

    def press_right(self, lx, ly):
        self.last_x, self.last_y = f32(lx * self.sx), f32(ly * self.sy)
        self.width, self.height = f32(self.right - self.left), f32(self.bottom - self.top)

    def move_move(self, lx, ly):
        cx, cy = lx * self.sx, ly * self.sy
        dx, dy = f32(cx - self.last_x), f32(cy - self.last_y)
        self.last_x, self.last_y = f32(cx), f32(cy)
        self.left = trunc(self.left + dx)
        self.ax = self.left
        self.top = trunc(self.top + dy)
        self.ay = self.top
        self.right, self.bottom = f32(self.left + self.width), f32(self.top + self.height)
        self.normalise()

    def release(self):
        self.ax, self.ay = self.left, self.top

    def wheel_right(self, step):
        self.right = f32(self.right + step)
        self.normalise()

    def crop(self):
        return (self.left, self.top, trunc(self.right - self.left), trunc(self.bottom - self.top))


def visible_windows(pid):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)],
                         capture_output=True, text=True).stdout.split()
    return set(out)


def focus_new_window(pid, main, what):
    """With no window manager the keyboard follows the pointer: put it on the new window."""
    found = []

    def shown():
        found[:] = sorted(visible_windows(pid) - {main})
        return bool(found)

    wait_for(shown, what)
    wid = found[-1]
    time.sleep(0.4)
    g = dict(l.split("=") for l in xdo("getwindowgeometry", "--shell", wid).split())
    xdo("mousemove", int(g["X"]) + int(g["WIDTH"]) // 2, int(g["Y"]) + 8)
    xdo("windowfocus", wid)
    time.sleep(0.2)
    return wid


def type_into_dialog(app, main, path):
    dialog = focus_new_window(app.pid, main, "the file dialog")
    xdo("type", "--delay", 10, path)
    time.sleep(0.2)
    xdo("key", "Return")
    wait_for(lambda: dialog not in visible_windows(app.pid), "the file dialog to close")
    time.sleep(0.2)


def click(x, y, button=1):
    xdo("mousemove", x, y)
    time.sleep(0.05)
    xdo("click", button)
    time.sleep(0.15)


def drag(a, b, button):
    # One motion event between press and release: Qt merges queued motions, and a move
    # drag truncates per event, so the steps must be known.
    xdo("mousemove", *a)
    time.sleep(0.1)
    xdo("mousedown", button)
    time.sleep(0.2)
    xdo("mousemove", *b)
    time.sleep(0.3)
    xdo("mouseup", button)
    time.sleep(0.3)


def same_pixels(a, b):
    out = subprocess.run(["compare", "-metric", "AE", a, b, "null:"], capture_output=True, text=True)
    return out.stderr.strip().split()[0] == "0"


def pixel(path, x, y):
    return run("convert", path, "-format", f"%[pixel:p{{{x},{y}}}]", "info:").strip()


def main():
    binary, work = sys.argv[1], sys.argv[2]
    maximised = "--maximised" in sys.argv
    factor = float(sys.argv[sys.argv.index("--scale") + 1]) if "--scale" in sys.argv else 1.0
    shots = sys.argv[sys.argv.index("--shots") + 1] if "--shots" in sys.argv else None
    if shots:
        os.makedirs(shots, exist_ok=True)
    global FAIL_SHOT
    os.makedirs(work, exist_ok=True)
    for f in os.listdir(work):
        os.remove(os.path.join(work, f))
    print("step files in", work)
    FAIL_SHOT = os.path.join(work, "failure.png")
    # The screenshots show the file's name: a neutral one, not the build folder's.
    src = os.path.join(work, "photo.jpg")
    if shots:
        os.makedirs("/tmp/Pictures", exist_ok=True)
        src = "/tmp/Pictures/landscape.jpg"
    run("convert", "-size", "1440x1106", "-seed", "7", "plasma:fractal", "-quality", "92", src)
    reference = os.path.join(work, "photo-ref.png")
    run("convert", src, reference)
    bad = os.path.join(work, "notes.png")
    with open(bad, "w") as f:
        f.write("not a picture\n")

    # Room for the window at its opening size, whatever the scale.
    display = Display("1280x800" if factor == 1.0 else "2560x1600")
    env = dict(os.environ)
    env.pop("QT_QPA_PLATFORM", None)
    if factor != 1.0:
        env["QT_SCALE_FACTOR"] = str(factor)
    app = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        wait_for(lambda: window("Kadrel 20220107") or app.poll() is not None, "the main window", 60)
        if app.poll() is not None:
            fail("the program ended at start-up:\n" + app.stdout.read().decode(errors="replace")[-3000:])
        wid = window("Kadrel 20220107")
        time.sleep(0.5)
        if maximised:
            xdo("windowmove", wid, 0, 0)
            xdo("windowsize", wid, 1280, 800)
            time.sleep(0.8)
        g = Geometry(wid, factor)
        want = (1280, 800) if maximised else (lround(DESIGN_W * factor), lround(DESIGN_H * factor))
        if (g.w, g.h) != want:
            fail(f"window is {g.w}x{g.h}, not {want[0]}x{want[1]}")
        open_btn, save_btn = g.at(56, 19), g.at(160, 19)

        # A file that is not an image: the decoding message in a real box, then OK.
        click(*open_btn)
        type_into_dialog(app, wid, bad)
        box = focus_new_window(app.pid, wid, "the error message box")
        if xdo("getwindowname", box).strip() != "Kadrel":
            fail("the error box is not the program's message box")
        xdo("key", "Return")
        wait_for(lambda: box not in visible_windows(app.pid), "the message box to close")

        click(*open_btn)
        type_into_dialog(app, wid, src)
        time.sleep(1.5)
        if shots:
            run("import", "-window", "root", "-crop", f"{g.w}x{g.h}+0+0", os.path.join(shots, "window.png"))
        model = Model(1440, 1106)
        rounded = Model(1440, 1106)  # the same gestures with whole-unit positions

        def press_at(x, y):
            # On a scaled screen, a pixel a third of a unit short of the next one, where
            # truncating and rounding part.
            if factor == 1.5:
                x += (1 - (x - g.x)) % 3
                y += (1 - (y - g.y)) % 3
            return x, y

        # Left drag draws the selection; the release trims.
        a = press_at(g.view_x + g.view_w * 20 // 100, g.view_y + g.view_h * 25 // 100)
        b = (g.view_x + g.view_w * 55 // 100, g.view_y + g.view_h * 70 // 100)
        drag(a, b, 1)
        # Right drag moves it.
        c = (g.view_x + g.view_w * 40 // 100, g.view_y + g.view_h * 40 // 100)
        d = (c[0] + 37, c[1] - 23)
        drag(c, d, 3)
        for m, view in ((model, g.logical), (rounded, g.rounded)):
            m.press_left(*view(*a))
            m.move_select(*view(*b))
            m.release()
            m.press_right(*view(*c))
            m.move_move(*view(*d))
            m.release()
        if factor != 1.0 and model.crop() == rounded.crop():
            fail(f"the gestures trim alike with rounded positions: {model.crop()}")

        trim = os.path.join(work, "trim")
        click(*save_btn)
        type_into_dialog(app, wid, trim)
        wait_for(lambda: os.path.exists(trim + ".jpg"), "trim.jpg")
        if run("identify", "-format", "%m", trim + ".jpg").strip() != "JPEG":
            fail("trim.jpg is not a JPEG")
        click(*save_btn)
        type_into_dialog(app, wid, trim + ".png")
        wait_for(lambda: os.path.exists(trim + ".png"), "trim.png")
        time.sleep(0.3)
        x, y, w, h = model.crop()
        expected = os.path.join(work, "expected.png")
        run("convert", reference, "-crop", f"{w}x{h}+{x}+{y}", "+repage", expected)
        if run("identify", "-format", "%wx%h", trim + ".png") != f"{w}x{h}":
            fail(f"trim is {run('identify', '-format', '%wx%h', trim + '.png')}, expected {w}x{h}+{x}+{y}")
        if not same_pixels(expected, trim + ".png"):
            fail(f"trim differs from the source at {w}x{h}+{x}+{y}")

        # Wheel resize: 有効 on (it clears the directions), 右 on, step 10, two notches.
        click(*g.group(16 + 8, 16 + 9))
        click(*g.group(160 + 8, 24 + 9))
        click(*g.group(16 + 12, 40 + 11))
        xdo("key", "ctrl+a")
        xdo("type", "10")
        time.sleep(0.2)
        xdo("mousemove", g.view_x + g.view_w // 2, g.view_y + g.view_h // 2)
        time.sleep(0.1)
        xdo("click", 4)
        time.sleep(0.2)
        xdo("click", 4)
        time.sleep(0.5)
        model.wheel_right(10)
        model.wheel_right(10)
        if shots:
            run("import", "-window", "root", "-crop", f"{g.w}x{g.h}+0+0", os.path.join(shots, "selection.png"))
        wheel = os.path.join(work, "wheel.png")
        click(*save_btn)
        type_into_dialog(app, wid, wheel)
        wait_for(lambda: os.path.exists(wheel), "wheel.png")
        time.sleep(0.3)
        x, y, w, h = model.crop()
        if run("identify", "-format", "%wx%h", wheel) != f"{w}x{h}":
            fail(f"wheel trim is {run('identify', '-format', '%wx%h', wheel)}, expected {w}x{h}")
        # The photo's pixels and nothing else: the red frame stays on the work view.
        whole = os.path.join(work, "wheel-want.png")
        run("convert", reference, "-crop", f"{w}x{h}+{x}+{y}", "+repage", whole)
        if not same_pixels(whole, wheel):
            fail("the wheel trim differs from the source's crop")

        close_window(wid)
        code = app.wait(timeout=30)
        if code != 0:
            fail(f"exit code {code}; the program said:\n" + app.stdout.read().decode(errors="replace")[-3000:])
        size = 'maximised' if maximised else 'default size'
        print(f"PASS: road {size} at scale {factor:g}: trim {w}x{h}+{x}+{y}")
        return 0
    finally:
        if app.poll() is None:
            app.kill()
        display.close()


if __name__ == "__main__":
    sys.exit(main())
