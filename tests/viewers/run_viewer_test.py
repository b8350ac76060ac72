#!/usr/bin/env python3
"""Runs one interoperability case: the pattern server, an independent VNC
viewer under Xvfb, and a pixel-by-pixel comparison of what the viewer shows
with the server's framebuffer.

    run_viewer_test.py --server PATH --case NAME [--workdir DIR]
    run_viewer_test.py --list

Exit status: 0 passed, 1 failed, 77 skipped (a viewer or X tool is not
installed; scripts/install-viewers.sh installs them).

Every process started here runs in its own process group, dies with this
script (parent-death signal) and is killed at the end, pass or fail.
"""

import argparse
import ctypes
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import imaging  # noqa: E402
from harness import SKIP, Failure, Procs, end_on_signals, free_port, read_displayfd, \
    read_text, tail, x_env, xwd_screenshot  # noqa: E402
CASE_BUDGET = 25.0          # seconds for one case, start to finish
PICTURE_WAIT = 12.0         # seconds to wait for the right picture
STABLE_FAIL = 2.5           # a wrong picture unchanged this long fails early
CONVERT = "/usr/bin/convert"  # ImageMagick itself, not a stand-in on PATH

# ---------------------------------------------------------------- cases

TIGER = "xtigervncviewer"
# Tight with JPEG at quality level 9: the largest error on one channel and
# the mean error over all channels that still count as the same picture
TIGHT_JPEG_TOLERANCE = (64, 4.0)
SNAPSHOT = "vncsnapshot"

CASES = {
    # TigerVNC, full colour on a 24-bit X screen: exact comparison.
    "tiger-none": dict(viewer=TIGER),
    "tiger-vncauth": dict(viewer=TIGER, password="s3cr3t!x"),
    "tiger-wrongpass": dict(viewer=TIGER, password="s3cr3t!x", viewer_password="wrong"),
    "tiger-background": dict(viewer=TIGER, server_args=["-background"]),
    # the server's framebuffer is 16 or 8 bits deep; the viewer gets 32-bit pixels
    "tiger-server16": dict(viewer=TIGER, server_args=["-bpp", "2"]),
    "tiger-server8": dict(viewer=TIGER, server_args=["-bpp", "1"]),
    # a 16-bit X screen: the viewer still asks for 32-bit pixels (it has no
    # option for a 16-bit format) and shows them in 5-6-5 by dropping the
    # low bits of each channel
    "tiger-display16": dict(viewer=TIGER, xdepth=16, display_reduce=(31, 63, 31),
                            expect_format=(32, 24, 255, 255, 255, 16, 8, 0)),
    # the viewer asks for 256, 64 and 8 colours: true colour, 8 bits per pixel
    "tiger-viewer8": dict(viewer=TIGER, viewer_args=["-FullColor=0", "-LowColorLevel=2"],
                          expect_format=(8, 8, 7, 7, 3, 5, 2, 0)),
    "tiger-viewer8-64": dict(viewer=TIGER, viewer_args=["-FullColor=0", "-LowColorLevel=1"],
                             expect_bpp=8),
    "tiger-viewer8-8": dict(viewer=TIGER, viewer_args=["-FullColor=0", "-LowColorLevel=0"],
                            expect_bpp=8),
    "tiger-scroll": dict(viewer=TIGER, server_args=["-scroll"], scroll=True),
    "tiger-scroll-background": dict(viewer=TIGER, server_args=["-scroll", "-background"], scroll=True),
    "tiger-cursor-rich": dict(viewer=TIGER, server_args=["-cursor", "rich"]),
    "tiger-cursor-x": dict(viewer=TIGER, server_args=["-cursor", "x"]),
    # vncsnapshot writes a JPEG: compared with a small tolerance
    "snapshot-none": dict(viewer=SNAPSHOT),
    "snapshot-vncauth": dict(viewer=SNAPSHOT, password="pAss-123"),
    "snapshot-wrongpass": dict(viewer=SNAPSHOT, password="pAss-123", viewer_password="nope"),
    # with -cursor vncsnapshot draws the cursor shape it was sent into its picture
    "snapshot-cursor-rich": dict(viewer=SNAPSHOT, server_args=["-cursor", "rich"], viewer_args=["-cursor"]),
    "snapshot-cursor-x": dict(viewer=SNAPSHOT, server_args=["-cursor", "x", "-background"],
                              viewer_args=["-cursor"]),
    # the compressed encodings, each decoded by a viewer that prefers it
    "tiger-hextile": dict(viewer=TIGER, encoding="hextile"),
    "tiger-hextile-viewer8": dict(viewer=TIGER, encoding="hextile",
                                  viewer_args=["-FullColor=0", "-LowColorLevel=2"], expect_bpp=8),
    "tiger-rre": dict(viewer=TIGER, encoding="rre", server_args=["-blocks"]),
    "tiger-zrle": dict(viewer=TIGER, encoding="zrle"),
    "tiger-zrle-scroll-background": dict(viewer=TIGER, encoding="zrle",
                                         server_args=["-scroll", "-background"], scroll=True),
    "tiger-zrle-viewer8": dict(viewer=TIGER, encoding="zrle", viewer_args=["-FullColor=0", "-LowColorLevel=2"],
                               expect_bpp=8),
    "tiger-tight": dict(viewer=TIGER, encoding="tight", viewer_args=["-FullColor", "-NoJPEG"]),
    "tiger-tight-level0": dict(viewer=TIGER, encoding="tight",
                               viewer_args=["-FullColor", "-NoJPEG", "-CustomCompressLevel=1", "-CompressLevel=0"]),
    "tiger-tight-jpeg": dict(viewer=TIGER, encoding="tight", viewer_args=["-FullColor", "-QualityLevel=9"],
                             tolerance=TIGHT_JPEG_TOLERANCE),
    "snapshot-hextile": dict(viewer=SNAPSHOT, encoding="hextile"),
    "snapshot-rre": dict(viewer=SNAPSHOT, encoding="rre", server_args=["-blocks"]),
    "snapshot-corre": dict(viewer=SNAPSHOT, encoding="corre", server_args=["-blocks"]),
    "snapshot-zlib": dict(viewer=SNAPSHOT, encoding="zlib"),
}

# JPEG tolerance for vncsnapshot (quality 100, no chroma subsampling): the
# largest error on one channel, and the mean error over all channels.
JPEG_MAX_ERROR = 6
JPEG_MEAN_ERROR = 0.5

# ---------------------------------------------------------------- the server


class Server:
    def __init__(self, procs, path, workdir, args, password):
        self.procs = procs
        self.dump = os.path.join(workdir, "server-fb.ppm")
        self.cursor_dump = os.path.join(workdir, "server-cursor.pam")
        self.log = os.path.join(workdir, "server.log")
        self.out_path = os.path.join(workdir, "server.out")
        base = [path, "-size", "320x200", "-dump", self.dump, "-cursor-dump", self.cursor_dump] + args
        if password:
            base += ["-password", password]
        for _ in range(5):
            self.port = free_port()
            self.out = open(self.out_path, "wb")
            self.proc = procs.start(base + ["-port", str(self.port)], self.log, stdout=self.out)
            if self.wait_line("READY", 5.0):
                return
            code = self.proc.poll()
            procs.stop(self.proc)
            if code != 3:  # 3: the port was taken meanwhile; try another
                raise Failure("pattern server did not start (status %s)\n%s" % (code, tail(self.log)))
        raise Failure("pattern server found no free port")

    def lines(self):
        return read_text(self.out_path).splitlines()

    def wait_line(self, prefix, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for line in self.lines():
                if line.startswith(prefix):
                    return line
            if self.proc.poll() is not None:
                return None
            time.sleep(0.05)
        return None

    def last_line(self, prefix):
        found = None
        for line in self.lines():
            if line.startswith(prefix):
                found = line
        return found

    def counts(self):
        line = self.last_line("UPDATE ")
        if not line:
            return {}
        return {k: int(v) for k, v in (f.split("=") for f in line.split()[1:])}

    def viewer_format(self):
        line = self.last_line("FORMAT ")
        return tuple(int(v) for v in line.split()[1:]) if line else None

    def log_text(self):
        return read_text(self.log)

    def shutdown(self):
        """Ends the server with SIGTERM; it must shut down cleanly."""
        code = self.procs.stop(self.proc, signal.SIGTERM, wait=8.0)
        if code != 0:
            raise Failure("pattern server did not shut down cleanly (status %s)\n%s" % (code, tail(self.log)))


# ---------------------------------------------------------------- X and viewers


def start_xvfb(procs, workdir, depth):
    r, w = os.pipe()
    argv = ["Xvfb", "-displayfd", str(w), "-screen", "0", "480x320x%d" % depth,
            "-nolisten", "tcp", "-br", "-noreset", "+extension", "RENDER"]
    if depth == 16:
        # Composite adds 32-bit visuals, which the viewer would take instead
        # of the screen's own 5-6-5 one
        argv += ["-extension", "Composite"]
    procs.start(argv, os.path.join(workdir, "xvfb.log"), pass_fds=(w,))
    os.close(w)
    display = read_displayfd(r, 10)
    if display is None:
        raise Failure("Xvfb did not start\n" + tail(os.path.join(workdir, "xvfb.log")))
    return display


def viewer_env(workdir, display):
    return x_env(workdir, display, xdg=True)


def start_tiger(procs, workdir, display, port, case, password):
    argv = [TIGER, "-display", display, "-geometry", "320x200+0+0",
            "-PreferredEncoding=" + case.get("encoding", "raw"), "-AutoSelect=0", "-AlertOnFatalError=0",
            "-ReconnectOnError=0", "-Shared", "-Log", "*:stderr:30", "-MenuKey=",
            "-SecurityTypes", "VncAuth" if case.get("password") else "None"]
    argv += case.get("viewer_args", ["-FullColor"])
    argv.append("127.0.0.1::%d" % port)
    env = viewer_env(workdir, display)
    if password:
        env["VNC_PASSWORD"] = password
    return procs.start(argv, os.path.join(workdir, "viewer.log"), env=env)


def run_snapshot(procs, workdir, port, password, deadline, extra_args, encoding="raw"):
    """Runs vncsnapshot to the end; a password is typed at its prompt on a
    terminal of its own.  Returns (exit status, JPEG path)."""
    jpeg = os.path.join(workdir, "snapshot.jpg")
    if os.path.exists(jpeg):
        os.unlink(jpeg)
    log = os.path.join(workdir, "viewer.log")
    argv = [SNAPSHOT, "-encodings", encoding, "-quality", "100", "-allowblank"] + extra_args
    argv += ["127.0.0.1::%d" % port, jpeg]
    env = viewer_env(workdir, ":0")
    env.pop("DISPLAY", None)
    master, slave = pty.openpty()
    try:
        p = procs.start(argv, log, env=env, stdin=slave, tty=True)
    finally:
        os.close(slave)
    typed = False
    transcript = b""
    try:
        while p.poll() is None and time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.1)
            if ready:
                try:
                    chunk = os.read(master, 1024)
                except OSError:
                    chunk = b""
                transcript += chunk
                if not typed and b"assword" in transcript:
                    if password is None:
                        raise Failure("vncsnapshot asked for a password where none is set")
                    os.write(master, password.encode() + b"\n")
                    typed = True
        if p.poll() is None:
            Procs.stop(p)
            raise Failure("vncsnapshot did not finish in time\n" + tail(log))
    finally:
        os.close(master)
        with open(os.path.join(workdir, "viewer-tty.log"), "wb") as f:
            f.write(transcript)
    if password is not None and not typed:
        raise Failure("vncsnapshot never asked for the password\n" + tail(log))
    return p.returncode, jpeg


def screenshot(display, workdir, name="screen.xwd"):
    return xwd_screenshot(display, os.path.join(workdir, name), timeout=10)


# ---------------------------------------------------------------- cursor image via XFixes


class XFixesCursorImage(ctypes.Structure):
    _fields_ = [("x", ctypes.c_short), ("y", ctypes.c_short),
                ("width", ctypes.c_ushort), ("height", ctypes.c_ushort),
                ("xhot", ctypes.c_ushort), ("yhot", ctypes.c_ushort),
                ("cursor_serial", ctypes.c_ulong),
                ("pixels", ctypes.POINTER(ctypes.c_ulong)),
                ("atom", ctypes.c_ulong), ("name", ctypes.c_char_p)]


class XDisplay:
    """Just enough Xlib to move the pointer and read the cursor image."""

    def __init__(self, display):
        try:
            self.x11 = ctypes.CDLL("libX11.so.6")
            self.xf = ctypes.CDLL("libXfixes.so.3")
        except OSError as e:
            raise Failure("cannot load Xlib or XFixes to read the cursor: %s" % e)
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x11.XWarpPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                          ctypes.c_int, ctypes.c_uint, ctypes.c_uint, ctypes.c_int, ctypes.c_int]
        self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x11.XFree.argtypes = [ctypes.c_void_p]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xf.XFixesQueryVersion.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int),
                                               ctypes.POINTER(ctypes.c_int)]
        self.xf.XFixesGetCursorImage.restype = ctypes.POINTER(XFixesCursorImage)
        self.xf.XFixesGetCursorImage.argtypes = [ctypes.c_void_p]
        self.dpy = self.x11.XOpenDisplay(display.encode())
        if not self.dpy:
            raise Failure("cannot open X display " + display)
        major, minor = ctypes.c_int(4), ctypes.c_int(0)
        if not self.xf.XFixesQueryVersion(self.dpy, ctypes.byref(major), ctypes.byref(minor)):
            raise Failure("the X server has no XFIXES")
        self.root = self.x11.XDefaultRootWindow(self.dpy)

    def warp(self, x, y):
        self.x11.XWarpPointer(self.dpy, 0, self.root, 0, 0, 0, 0, x, y)
        self.x11.XSync(self.dpy, 0)

    def cursor(self):
        """(width, height, xhot, yhot, [ARGB ints])"""
        img = self.xf.XFixesGetCursorImage(self.dpy)
        if not img:
            return None
        c = img.contents
        pixels = [c.pixels[i] & 0xFFFFFFFF for i in range(c.width * c.height)]
        result = (c.width, c.height, c.xhot, c.yhot, pixels)
        self.x11.XFree(img)
        return result

    def close(self):
        self.x11.XCloseDisplay(self.dpy)


def check_cursor(display, origin, server):
    """The viewer draws the cursor itself: the X cursor over its window must
    be the server's shape, pixel by pixel, with the same hot spot."""
    line = server.last_line("CURSOR ")
    if not line:
        raise Failure("the pattern server reported no cursor")
    w, h, hx, hy = (int(v) for v in line.split()[1:])
    want = imaging.read_pam_rgba(server.cursor_dump)
    xd = XDisplay(display)
    try:
        ox, oy = origin
        got = None
        deadline = time.monotonic() + 5.0
        step = 0
        while time.monotonic() < deadline:
            # move within the window so the viewer sees motion and its cursor applies
            xd.warp(ox + 150 + step % 7, oy + 90 + step % 5)
            step += 1
            time.sleep(0.15)
            got = xd.cursor()
            if got and got[:4] == (w, h, hx, hy) and cursor_mismatches(want, got, w, h) == []:
                return "cursor %dx%d hot (%d,%d) matches pixel by pixel" % (w, h, hx, hy)
    finally:
        xd.close()
    if not got:
        raise Failure("XFixes gave no cursor image")
    gw, gh, ghx, ghy, _ = got
    detail = ""
    if (gw, gh) == (w, h):
        bad = cursor_mismatches(want, got, w, h)
        detail = "; %d pixels differ, first: %s" % (len(bad), bad[:5])
    raise Failure("viewer cursor is %dx%d hot (%d,%d), server cursor %dx%d hot (%d,%d)%s"
                  % (gw, gh, ghx, ghy, w, h, hx, hy, detail))


def cursor_mismatches(want, got, w, h):
    pixels = got[4]
    bad = []
    for i in range(w * h):
        r, g, b, a = want[i]
        argb = pixels[i]
        ga = argb >> 24
        if a == 0:
            ok = ga == 0
        else:
            ok = ga == 255 and ((argb >> 16) & 255, (argb >> 8) & 255, argb & 255) == (r, g, b)
        if not ok:
            bad.append(((i % w, i // w), "want %s got %08x" % ((r, g, b, a), argb)))
    return bad


# ---------------------------------------------------------------- expectations


def expected_for_viewer(fb, fb_max, fmt):
    """The picture the viewer must show, and the channel maxima it is
    compared in.

    The framebuffer dump holds 8-bit channels widened from the server's
    channel maxima; the exact server values come back with
    (v * max + 127) / 255.  For a viewer with other channel maxima the
    server narrows each channel with (v * out + in / 2) / in, the library's
    rounding; the comparison then happens in the viewer's own channel
    range."""
    if fmt is None:
        raise Failure("the server reported no pixel format for the viewer (no pixels were sent)")
    bpp, depth, _be, tc, rmax, gmax, bmax = fmt[:7]
    if not tc:
        raise Failure("viewer format is not true colour: %s" % (fmt,))
    out_max = (rmax, gmax, bmax)
    if out_max == (255, 255, 255):
        return fb, out_max
    exp = []
    for px in fb:
        exp.append(tuple(imaging.rescale(imaging.rescale(v, 255, m_in), m_in, m_out)
                         for v, m_in, m_out in zip(px, fb_max, out_max)))
    return exp, out_max


def truncate(pixels, from_max, to_max):
    """Narrows 8-bit channels by dropping low bits, as the viewer does for
    an X screen shallower than its pixel format."""
    if tuple(from_max) != (255, 255, 255):
        raise Failure("cannot narrow channels of range %s" % (from_max,))
    shifts = [8 - m.bit_length() for m in to_max]
    rs, gs, bs = shifts
    return [(r >> rs, g >> gs, b >> bs) for r, g, b in pixels], tuple(to_max)


def add_drawn_cursor(exp, w, h, cursor, pos, hot):
    """The server draws the cursor into the pixels of a viewer that takes no
    cursor shapes: mask pixels at (pointer - hot spot)."""
    cw, ch, rgba = cursor
    exp = list(exp)
    for cy in range(ch):
        for cx in range(cw):
            r, g, b, a = rgba[cy * cw + cx]
            x, y = pos[0] - hot[0] + cx, pos[1] - hot[1] + cy
            if a and 0 <= x < w and 0 <= y < h:
                exp[y * w + x] = (r, g, b)
    return exp


def wants_shapes(server):
    log = server.log_text()
    return ("Enabling full-color cursor updates" in log) or ("Enabling X-style cursor updates" in log)


# ---------------------------------------------------------------- the cases


def run_tiger(case, server, procs, workdir, report):
    display = start_xvfb(procs, workdir, case.get("xdepth", 24))
    viewer = start_tiger(procs, workdir, display, server.port, case,
                         case.get("viewer_password", case.get("password")))
    if "viewer_password" in case:
        return expect_refusal(viewer, server, workdir, report)

    if case.get("scroll"):
        if not server.wait_line("SCROLLED", 10.0):
            raise Failure("the scroll never happened (no first update went out?)\nserver:\n%s\nviewer:\n%s"
                          % (tail(server.log), tail(os.path.join(workdir, "viewer.log"))))
    fb_w, fb_h, fb, fb_max = imaging.read_ppm(server.dump)

    started = time.monotonic()
    deadline = started + PICTURE_WAIT
    exp = out_max = shot = None
    last, last_change, located, bad = None, started, None, None
    while True:
        if viewer.poll() is not None:
            raise Failure("the viewer exited with status %s\nviewer:\n%s\nserver:\n%s"
                          % (viewer.returncode, tail(os.path.join(workdir, "viewer.log")), tail(server.log)))
        now = time.monotonic()
        fmt = server.viewer_format()
        if fmt is None:
            if now > deadline:
                raise Failure("no pixels went out to the viewer\nviewer:\n%s\nserver:\n%s"
                              % (tail(os.path.join(workdir, "viewer.log")), tail(server.log)))
            time.sleep(0.1)
            continue
        if exp is None:
            exp, out_max = expected_for_viewer(fb, fb_max, fmt)
            if case.get("display_reduce"):
                exp, out_max = truncate(exp, out_max, case["display_reduce"])
        shot = screenshot(display, workdir)
        if shot.pixels != last:
            last, last_change = shot.pixels, time.monotonic()
        located = imaging.locate(shot, exp, fb_w, fb_h, out_max, case.get("tolerance", (0, 0))[0])
        if located:
            crop = imaging.to_range(imaging.crop(shot, located[0], located[1], fb_w, fb_h), shot.maxima, out_max)
            if case.get("tolerance"):
                worst, mean, _at = imaging.error_stats(exp, crop, fb_w)
                bad = [] if worst <= case["tolerance"][0] and mean <= case["tolerance"][1] else \
                    [("max error %d, mean %.2f" % (worst, mean), None, None)]
            else:
                bad = imaging.mismatches(exp, crop, fb_w)
            if not bad:
                break
        now = time.monotonic()
        settled_wrong = located and now - last_change > STABLE_FAIL and now - started > 4.0
        if now > deadline or settled_wrong:
            save_failure(workdir, shot, exp, out_max, fb_w, fb_h, located)
            if not located:
                raise Failure("the server's picture is not on the viewer's screen\nviewer:\n%s\nserver:\n%s"
                              % (tail(os.path.join(workdir, "viewer.log")), tail(server.log)))
            raise Failure("%d of %d pixels differ (viewer at %s, compared in range %s); first: %s\n"
                          "bounding box of the differences: %s\nserver:\n%s"
                          % (len(bad), fb_w * fb_h, located, out_max, bad[:6],
                             imaging.bbox(bad), tail(server.log)))
        time.sleep(0.2)

    report.append("picture %dx%d at %s matches pixel by pixel (compared in channel range %s; viewer format %s)"
                  % (fb_w, fb_h, located, out_max, server.viewer_format()))
    check_format(case, server.viewer_format())
    if case.get("xdepth", 24) == 24 and out_max != (255, 255, 255):
        report.append("viewer's widening of %s channels: %s" % (out_max, imaging.widening_table(
            exp, imaging.crop(shot, located[0], located[1], fb_w, fb_h), fb_w)))
    counts = server.counts()
    report.append("rectangles sent: %s" % counts)
    wanted = case.get("expect_encoding", case.get("encoding", "raw"))
    if counts.get(wanted, 0) < 1:
        raise Failure("no %s rectangle went out, though the viewer prefers it: %s" % (wanted, counts))
    if case.get("scroll") and counts.get("copyrect", 0) < 1:
        raise Failure("the scroll went out without a CopyRect rectangle\n" + tail(server.log))
    if wants_shapes(server):
        if counts.get("richcursor", 0) + counts.get("xcursor", 0) < 1:
            raise Failure("the viewer asked for cursor shapes but none was sent\n" + tail(server.log))
        report.append(check_cursor(display, located, server))
    else:
        report.append("the viewer asked for no cursor shapes")
    if viewer.poll() is not None:
        raise Failure("the viewer exited with status %s" % viewer.returncode)


def check_format(case, fmt):
    want = case.get("expect_format")
    if want and (fmt[0], fmt[1]) + tuple(fmt[4:10]) != want:
        raise Failure("viewer pixel format %s, expected bpp/depth/max/shift %s" % (fmt, want))
    if case.get("expect_bpp") and fmt[0] != case["expect_bpp"]:
        raise Failure("viewer pixel format %s, expected %d bits per pixel" % (fmt, case["expect_bpp"]))


def expect_refusal(viewer, server, workdir, report):
    try:
        viewer.wait(10.0)
    except subprocess.TimeoutExpired:
        raise Failure("the viewer with the wrong password is still running after 10 s\nviewer:\n%s\nserver:\n%s"
                      % (tail(os.path.join(workdir, "viewer.log")), tail(server.log)))
    log = server.log_text()
    if "password check failed" not in log:
        raise Failure("the server did not log \"password check failed\"\nserver:\n%s" % tail(server.log))
    if server.viewer_format() is not None or server.counts():
        raise Failure("pixels went out to a viewer with the wrong password")
    if viewer.returncode == 0:
        report.append("note: the viewer exited with status 0 after the refusal")
    vlog = read_text(os.path.join(workdir, "viewer.log"))
    # a 3.8 viewer is told why
    if "password check failed!" not in vlog:
        raise Failure("the viewer did not receive the reason \"password check failed!\"\nviewer:\n%s"
                      % tail(os.path.join(workdir, "viewer.log")))
    reason = [l.strip() for l in vlog.splitlines() if "fail" in l.lower() or "auth" in l.lower()]
    report.append("viewer refused (status %s); viewer said: %s" % (viewer.returncode, reason[-3:]))
    report.append("server logged \"password check failed\"")


def run_snapshot_case(case, server, procs, workdir, report):
    deadline = time.monotonic() + 15.0
    code, jpeg = run_snapshot(procs, workdir, server.port, case.get("viewer_password", case.get("password")),
                              deadline, case.get("viewer_args", []), case.get("encoding", "raw"))
    vlog = read_text(os.path.join(workdir, "viewer.log"))
    if "viewer_password" in case:
        if "password check failed" not in server.log_text():
            raise Failure("the server did not log \"password check failed\"\nserver:\n%s" % tail(server.log))
        if server.viewer_format() is not None or server.counts():
            raise Failure("pixels went out to a viewer with the wrong password")
        if code == 0 and os.path.exists(jpeg):
            raise Failure("vncsnapshot saved a picture despite the wrong password\n" + vlog)
        report.append("vncsnapshot refused (status %s): %s" % (code, vlog.strip().splitlines()[-1:]))
        report.append("server logged \"password check failed\"")
        return
    if code != 0 or not os.path.exists(jpeg):
        raise Failure("vncsnapshot failed (status %s)\nviewer:\n%s\nserver:\n%s" % (code, vlog, tail(server.log)))
    fb_w, fb_h, fb, fb_max = imaging.read_ppm(server.dump)
    shot = imaging.read_jpeg(CONVERT, jpeg)
    if (shot.width, shot.height) != (fb_w, fb_h):
        raise Failure("snapshot is %dx%d, framebuffer %dx%d" % (shot.width, shot.height, fb_w, fb_h))
    exp, out_max = expected_for_viewer(fb, fb_max, server.viewer_format())
    line = server.last_line("CURSOR ")
    w, h, hx, hy = (int(v) for v in line.split()[1:])
    cursor = (w, h, imaging.read_pam_rgba(server.cursor_dump))
    if not wants_shapes(server):
        # the server draws the cursor into the pixels, at the pointer (0, 0)
        exp = add_drawn_cursor(exp, fb_w, fb_h, cursor, (0, 0), (hx, hy))
        report.append("vncsnapshot takes no cursor shapes: the server's %dx%d cursor is expected in the pixels" % (w, h))
    elif "-cursor" in case.get("viewer_args", []):
        counts = server.counts()
        if counts.get("richcursor", 0) + counts.get("xcursor", 0) < 1 or counts.get("pointerpos", 0) < 1:
            raise Failure("vncsnapshot -cursor got no cursor shape or position: %s" % counts)
        exp = add_drawn_cursor(exp, fb_w, fb_h, cursor, (0, 0), (hx, hy))
        report.append("vncsnapshot draws the %dx%d cursor shape it was sent at the pointer (0,0), hot spot (%d,%d)"
                      % (w, h, hx, hy))
    else:
        report.append("vncsnapshot takes cursor shapes and leaves them out: no cursor expected in the pixels")
    exp = imaging.to_range(exp, out_max, (255, 255, 255))
    worst, mean, worst_at = imaging.error_stats(exp, shot.pixels, fb_w)
    report.append("JPEG error: max %d at %s, mean %.3f (limits %d, %.1f)"
                  % (worst, worst_at, mean, JPEG_MAX_ERROR, JPEG_MEAN_ERROR))
    if worst > JPEG_MAX_ERROR or mean > JPEG_MEAN_ERROR:
        imaging.write_ppm(os.path.join(workdir, "expected.ppm"), fb_w, fb_h, exp)
        raise Failure("the snapshot differs from the framebuffer beyond the JPEG tolerance\nviewer:\n%s\nserver:\n%s"
                      % (vlog, tail(server.log)))
    counts = server.counts()
    report.append("rectangles sent: %s" % counts)
    wanted = case.get("expect_encoding", case.get("encoding", "raw"))
    if counts.get(wanted, 0) < 1:
        raise Failure("no %s rectangle went out, though vncsnapshot asked for it: %s" % (wanted, counts))


def save_failure(workdir, shot, exp, out_max, w, h, located):
    try:
        imaging.write_ppm(os.path.join(workdir, "expected.ppm"), w, h,
                          imaging.to_range(exp, out_max, (255, 255, 255)))
        imaging.write_ppm(os.path.join(workdir, "screen.ppm"), shot.width, shot.height,
                          imaging.to_range(shot.pixels, shot.maxima, (255, 255, 255)))
        if located:
            crop = imaging.to_range(imaging.crop(shot, located[0], located[1], w, h), shot.maxima, out_max)
            diff = [(255, 0, 0) if a != b else tuple(v * 255 // max(m, 1) // 3 for v, m in zip(a, out_max))
                    for a, b in zip(exp, crop)]
            imaging.write_ppm(os.path.join(workdir, "diff.ppm"), w, h, diff)
    except Exception as e:  # the artefacts only help; the failure stands anyway
        print("could not save failure pictures: %s" % e)


# ---------------------------------------------------------------- main


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server")
    ap.add_argument("--case")
    ap.add_argument("--workdir")
    ap.add_argument("--list", action="store_true")
    a = ap.parse_args()
    if a.list:
        print("\n".join(CASES))
        return 0
    case = CASES.get(a.case)
    if case is None or not a.server:
        ap.error("need --server and a --case of: " + ", ".join(CASES))

    tools = [case["viewer"], "xwd", "Xvfb"] if case["viewer"] == TIGER else [case["viewer"]]
    missing = [t for t in tools if not shutil.which(t)]
    if not os.path.exists(CONVERT):
        missing.append(CONVERT)
    if missing:
        print("SKIP: not installed: %s (scripts/install-viewers.sh installs them)" % " ".join(missing))
        return SKIP

    workdir = a.workdir or tempfile.mkdtemp(prefix="viewer-%s-" % a.case)
    if os.path.isdir(workdir):
        shutil.rmtree(workdir)
    os.makedirs(workdir)
    started = time.monotonic()
    procs = Procs()
    report = []

    end_on_signals(procs, signals=(signal.SIGTERM, signal.SIGINT, signal.SIGALRM))
    signal.alarm(int(CASE_BUDGET) + 5)  # the last line of defence against a hang
    status = 1
    try:
        server = Server(procs, a.server, workdir, case.get("server_args", []), case.get("password"))
        if case["viewer"] == TIGER:
            run_tiger(case, server, procs, workdir, report)
        else:
            run_snapshot_case(case, server, procs, workdir, report)
        for p in procs.procs:
            if p is not server.proc:
                Procs.stop(p)
        server.shutdown()
        report.append("server shut down cleanly")
        status = 0
    except Failure as e:
        print("FAIL: %s" % e)
    finally:
        signal.alarm(0)
        procs.end_all()
    for line in report:
        print("  " + line)
    print("%s %s in %.1f s (artefacts in %s)" % ("PASS" if status == 0 else "FAIL", a.case,
                                                 time.monotonic() - started, workdir))
    return status


if __name__ == "__main__":
    sys.exit(main())
