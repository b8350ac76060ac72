"""Decoder cases for run_server_test.py: rastra-snapshot against TigerVNC's
Xvnc and QEMU's built-in VNC server with one encoding forced, the PNG
compared with the server's own screenshot (xwd for Xvnc, QMP screendump for
QEMU).

The client talks to the server through a relay here that keeps a copy of
both byte streams.  Afterwards the server's stream is walked message by
message and rectangle by rectangle (no pixel decoding, only the framing
every encoding carries), so a case knows which encodings the server really
sent: it fails when the forced one is missing or another pixel encoding
appears.

QEMU runs without a guest and without a disk: SeaBIOS shows a boot splash
picture this module writes (a 640x480 BMP), the virtual machine is paused
once the splash is on the screen, and the console keeps serving it.

The driver passes itself in (run(..., driver)): its Failure, process and
Xvnc helpers are the ones used here.
"""

import json
import os
import shutil
import socket
import struct
import subprocess
import threading
import time

# pixel encodings
RAW, COPYRECT, RRE, CORRE, HEXTILE, ZLIB, TIGHT, ZRLE, ZYWRLE = 0, 1, 2, 4, 5, 6, 7, 16, 17
NAMES = {RAW: "Raw", COPYRECT: "CopyRect", RRE: "RRE", CORRE: "CoRRE", HEXTILE: "Hextile", ZLIB: "Zlib",
         TIGHT: "Tight", ZRLE: "ZRLE", ZYWRLE: "ZYWRLE"}
# pseudo-encodings a server may send back to this client
RICH_CURSOR, X_CURSOR, POINTER_POS, LAST_RECT, DESKTOP_SIZE = -239, -240, -232, -224, -223
EXT_DESKTOP_SIZE, LED_STATE, QEMU_POINTER_TYPE, QEMU_EXT_KEY = -308, -261, -257, -258
# what SetEncodings may carry that asks for JPEG: the quality levels
QUALITY_LEVELS = range(-32, -22)

QEMU_W, QEMU_H = 640, 480
# the client's JPEG output against ImageMagick's decoding of the same data
JPEG_SAME = 0

# Tolerances for the lossy cases, per channel (0..255): (max, mean, 99th
# percentile), a margin above what was measured (Xvnc 1.12, QEMU 7.2):
#   Xvnc Tight JPEG quality 8:  max 40,  mean 2.70,  p99 16
#   Xvnc Tight JPEG quality 2:  max 190, mean 14.74, p99 102
#   QEMU ZYWRLE quality 5:      max 255, mean 9.05,  p99 94
#   QEMU ZYWRLE quality 1:      max 255, mean 13.88, p99 98
#   QEMU Tight JPEG quality 6:  max 182, mean 9.36,  p99 72
# ZYWRLE's wavelet overshoots and wraps at sharp steps (the gradients'
# 255-to-0 wrap, the noisy bottom rows), hence no bound on its maximum; its
# flat areas go through ZRLE's palette modes and stay exact.
# The JPEG rectangles are also decoded by ImageMagick and must match the
# snapshot exactly (JPEG_SAME).
CASES = {
    "xvnc-tight-lossless": dict(server="xvnc-dec", encodings="tight", strip_quality=True, expect=TIGHT,
                                tight_jpeg=False),
    "xvnc-tight-jpeg-q8": dict(server="xvnc-dec", encodings="tight", quality=8, expect=TIGHT, tight_jpeg=True,
                               tolerance=(60, 4.0, 24)),
    "xvnc-tight-jpeg-q2": dict(server="xvnc-dec", encodings="tight", quality=2, expect=TIGHT, tight_jpeg=True,
                               tolerance=(230, 20.0, 130)),
    "xvnc-zrle": dict(server="xvnc-dec", encodings="zrle", expect=ZRLE),
    "xvnc-hextile": dict(server="xvnc-dec", encodings="hextile", expect=HEXTILE),
    "xvnc-rre": dict(server="xvnc-dec", encodings="rre", expect=RRE, flat=True),
    "xvnc-copyrect-scroll": dict(server="xvnc-dec", encodings="copyrect hextile", expect=COPYRECT,
                                 also=(HEXTILE,), scroll=True),
    "qemu-zlib": dict(server="qemu", encodings="zlib", expect=ZLIB),
    "qemu-zrle": dict(server="qemu", encodings="zrle", expect=ZRLE),
    # QEMU sends ZYWRLE and JPEG only with lossy=on (JPEG also only with
    # non-adaptive=on, else just for often-changing areas), ZYWRLE only
    # below quality 9
    "qemu-zywrle-q5": dict(server="qemu", encodings="zywrle", quality=5, lossy=True, expect=ZYWRLE,
                           tolerance=(255, 12.0, 120)),
    "qemu-zywrle-q1": dict(server="qemu", encodings="zywrle", quality=1, lossy=True, expect=ZYWRLE,
                           tolerance=(255, 18.0, 125)),
    "qemu-tight": dict(server="qemu", encodings="tight", strip_quality=True, expect=TIGHT, tight_jpeg=False),
    "qemu-tight-jpeg-q6": dict(server="qemu", encodings="tight", quality=6, lossy=True, expect=TIGHT,
                               tight_jpeg=True, tolerance=(220, 13.0, 95)),
    "qemu-hextile": dict(server="qemu", encodings="hextile", expect=HEXTILE),
}
SERVERS = ("xvnc-dec", "qemu")

# ---------------------------------------------------------------- the relay


class Truncated(Exception):
    """The capture ends inside a message (the client hung up mid-update)."""


class Reader:
    def __init__(self, data, pos=0):
        self.data, self.pos = data, pos

    def take(self, n):
        if n < 0 or self.pos + n > len(self.data):
            raise Truncated()
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack(">H", self.take(2))[0]

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]

    def s32(self):
        return struct.unpack(">i", self.take(4))[0]

    def compact(self):
        """Tight's one-to-three-byte length."""
        b = self.u8()
        n = b & 0x7F
        if b & 0x80:
            b = self.u8()
            n |= (b & 0x7F) << 7
            if b & 0x80:
                n |= self.u8() << 14
        return n


def _client_message_length(buf):
    """Length of the complete client message at the start of buf, None when
    more bytes are needed, -1 when the type is unknown."""
    if not buf:
        return None
    fixed = {0: 20, 3: 10, 4: 8, 5: 6, 150: 10}
    t = buf[0]
    if t in fixed:
        return fixed[t] if len(buf) >= fixed[t] else None
    if t == 2:
        return 4 + 4 * struct.unpack(">H", buf[2:4])[0] if len(buf) >= 4 else None
    if t == 6:
        return 8 + (struct.unpack(">i", buf[4:8])[0] & 0x7FFFFFFF) if len(buf) >= 8 else None
    if t == 248:
        return 9 + buf[8] if len(buf) >= 9 else None
    return -1


class TeeRelay:
    """Relays one connection from a loopback listener to `upstream` (a
    (host, port) pair or a local socket path) and keeps both streams.  With
    strip_quality, the quality-level entries are taken out of the client's
    SetEncodings: rastra-snapshot always asks for a quality with Tight, and
    without one the servers send Tight without JPEG."""

    HANDSHAKE = 12 + 1 + 1  # version, security type None, ClientInit

    def __init__(self, upstream, strip_quality=False):
        self.upstream, self.strip_quality = upstream, strip_quality
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.s2c, self.c2s, self.sent_up = bytearray(), bytearray(), bytearray()
        self.stripped = []
        self.error = None
        self.sockets = [self.listener]
        self.threads = [threading.Thread(target=self._run, daemon=True)]
        self.threads[0].start()

    def _connect(self):
        if isinstance(self.upstream, str):
            u = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            u.connect(self.upstream)
        else:
            u = socket.create_connection(self.upstream, timeout=10)
            u.settimeout(None)
        return u

    def _run(self):
        try:
            self.listener.settimeout(20)
            c, _ = self.listener.accept()
            self.sockets.append(c)
            u = self._connect()
            self.sockets.append(u)
            back = threading.Thread(target=self._pump, args=(u, c, self.s2c, None), daemon=True)
            back.start()
            self.threads.append(back)
            self._pump(c, u, self.c2s, self._filter if self.strip_quality else None)
        except Exception as e:  # reported by the case
            self.error = "%s: %s" % (type(e).__name__, e)

    def _filter(self, pending):
        """Takes complete messages off `pending`; returns the bytes to send."""
        out = bytearray()
        while pending:
            if len(self.c2s) - len(pending) < self.HANDSHAKE:
                n = min(len(pending), self.HANDSHAKE - (len(self.c2s) - len(pending)))
                out += pending[:n]
                del pending[:n]
                continue
            n = _client_message_length(pending)
            if n is None:
                break
            if n < 0:  # unknown message: pass the rest through as it is
                out += pending
                del pending[:]
                self.strip_quality = False
                break
            msg = bytes(pending[:n])
            del pending[:n]
            if msg[0] == 2:
                listed = struct.unpack(">%di" % ((n - 4) // 4), msg[4:])
                kept = [e for e in listed if e not in QUALITY_LEVELS]
                self.stripped += [e for e in listed if e in QUALITY_LEVELS]
                msg = struct.pack(">BBH%di" % len(kept), 2, 0, len(kept), *kept)
            out += msg
        return bytes(out)

    def _pump(self, src, dst, keep, filt):
        pending = bytearray()
        try:
            while True:
                chunk = src.recv(65536)
                if not chunk:
                    break
                keep += chunk
                if filt:
                    pending += chunk
                    chunk = filt(pending)
                if chunk:
                    if dst is not None:
                        dst.sendall(chunk)
                    if filt:
                        self.sent_up += chunk
        except OSError:
            pass
        for s, how in ((dst, socket.SHUT_WR), (src, socket.SHUT_RD)):
            try:
                s.shutdown(how)
            except OSError:
                pass

    def close(self):
        for s in self.sockets:
            try:
                s.close()
            except OSError:
                pass
        for t in self.threads:
            t.join(2)


# ---------------------------------------------------------------- the stream walk


def client_pixel_format(c2s, server_format):
    """The pixel format the client asked for (its SetPixelFormat right after
    the handshake), else the server's."""
    r = Reader(bytes(c2s), TeeRelay.HANDSHAKE)
    fmt = server_format
    try:
        while r.pos < len(r.data):
            n = _client_message_length(r.data[r.pos:])
            if n is None or n < 0:
                break
            msg = r.take(n)
            if msg[0] == 0:
                fmt = parse_format(msg[4:20])
    except Truncated:
        pass
    return fmt


def update_requests(c2s):
    """How many FramebufferUpdateRequests the client sent after the handshake:
    the first one, then one after each update it handled."""
    r = Reader(bytes(c2s), TeeRelay.HANDSHAKE)
    n = 0
    try:
        while r.pos < len(r.data):
            length = _client_message_length(r.data[r.pos:])
            if length is None or length < 0:
                break
            if r.take(length)[0] == 3:
                n += 1
    except Truncated:
        pass
    return n


def parse_format(b):
    bpp, depth, big, true_colour, rmax, gmax, bmax = struct.unpack(">BBBBHHH", b[:10])
    return dict(bpp=bpp, depth=depth, big=big, true_colour=true_colour, maxima=(rmax, gmax, bmax))


def walk(s2c, c2s, fail):
    """Walks the server's stream.  Returns a dict: updates is a list of
    (start, end, rects), each rect (encoding, x, y, w, h, start, end,
    detail) with byte offsets into s2c; handshake_end is where the first
    message starts."""
    r = Reader(bytes(s2c))
    version = r.take(12)
    if version[:4] != b"RFB ":
        fail("the server's stream does not start with a version: %r" % version)
    n = r.u8()
    types = r.take(n)
    if 1 not in types:
        fail("security types %r, this test expects None" % list(types))
    if r.u32() != 0:
        fail("security result is not OK")
    width, height = r.u16(), r.u16()
    server_format = parse_format(r.take(16))
    r.take(r.u32())
    handshake_end = r.pos
    fmt = client_pixel_format(c2s, server_format)
    bpp = fmt["bpp"] // 8
    tpixel = 3 if (fmt["bpp"] == 32 and fmt["depth"] == 24 and fmt["true_colour"]
                   and fmt["maxima"] == (255, 255, 255)) else bpp
    updates, others = [], []
    try:
        while r.pos < len(r.data):
            start = r.pos
            t = r.u8()
            if t == 0:
                r.take(1)
                count = r.u16()
                rects = []
                while count == 0xFFFF or len(rects) < count:
                    rs = r.pos
                    x, y, w, h = struct.unpack(">HHHH", r.take(8))
                    enc = r.s32()
                    detail = rect_payload(r, enc, w, h, bpp, tpixel, fail)
                    rects.append((enc, x, y, w, h, rs, r.pos, detail))
                    if enc == LAST_RECT:
                        break
                updates.append((start, r.pos, rects))
            elif t == 1:
                r.take(3)
                r.take(6 * r.u16())
            elif t == 2:
                pass
            elif t == 3:
                r.take(3)
                r.take(r.s32() & 0x7FFFFFFF)
            elif t == 150:
                pass
            elif t == 248:
                r.take(7)
                r.take(r.u8())
            else:
                fail("server message type %d at byte %d: cannot walk past it" % (t, start))
            if t != 0:
                others.append(t)
    except Truncated:
        pass  # the client left during an update it did not need
    return dict(updates=updates, size=(width, height), format=fmt, tpixel=tpixel, others=others,
                handshake_end=handshake_end, c2s=bytes(c2s))


def rect_payload(r, enc, w, h, bpp, tpixel, fail):
    """Skips one rectangle's payload; returns what it learnt (Tight: the
    kinds of sub-encoding used)."""
    if enc == RAW:
        r.take(w * h * bpp)
    elif enc == COPYRECT:
        return struct.unpack(">HH", r.take(4))
    elif enc in (RRE, CORRE):
        n = r.u32()
        r.take(bpp + n * (bpp + (8 if enc == RRE else 4)))
        return n
    elif enc == HEXTILE:
        for ty in range(0, h, 16):
            for tx in range(0, w, 16):
                tw, th = min(16, w - tx), min(16, h - ty)
                sub = r.u8()
                if sub & 1:
                    r.take(tw * th * bpp)
                    continue
                if sub & 2:
                    r.take(bpp)
                if sub & 4:
                    r.take(bpp)
                if sub & 8:
                    n = r.u8()
                    r.take(n * ((bpp if sub & 16 else 0) + 2))
    elif enc in (ZLIB, ZRLE, ZYWRLE):
        r.take(r.u32())
    elif enc == TIGHT:
        control = r.u8()
        kind = control >> 4
        if kind == 8:
            r.take(tpixel)
            return "fill"
        if kind == 9:
            n = r.compact()
            at = r.pos
            r.take(n)
            return ("jpeg", at, n)
        if kind > 9:
            fail("Tight control byte 0x%02x: not a sub-encoding this client asked for" % control)
        row = w * tpixel
        if control & 0x40:
            filt = r.u8()
            if filt == 1:
                colours = r.u8() + 1
                r.take(colours * tpixel)
                row = (w + 7) // 8 if colours == 2 else w
            elif filt not in (0, 2):
                fail("Tight filter %d" % filt)
        size = row * h
        r.take(size if size < 12 else r.compact())
        return "basic"
    elif enc == RICH_CURSOR:
        r.take(w * h * bpp + (w + 7) // 8 * h)
    elif enc == X_CURSOR:
        if w * h:
            r.take(6 + 2 * ((w + 7) // 8) * h)
    elif enc == EXT_DESKTOP_SIZE:
        n = r.u8()
        r.take(3 + 16 * n)
    elif enc == LED_STATE:
        r.take(1)
    elif enc in (POINTER_POS, LAST_RECT, DESKTOP_SIZE, QEMU_POINTER_TYPE, QEMU_EXT_KEY):
        pass
    else:
        fail("rectangle with encoding %d: cannot walk past it" % enc)
    return None


def stream_of(relay, fail):
    try:
        return walk(relay.s2c, relay.c2s, fail)
    except Truncated:
        fail("the server's stream ends inside the handshake (%d bytes)" % len(relay.s2c))


def check_jpegs(driver, stream, s2c, png, workdir, fail):
    """Each JPEG rectangle, decoded on its own by ImageMagick, against the
    same area of the snapshot: tells the JPEG path's own loss from a
    decoder fault."""
    convert = shutil.which("convert")
    if not convert:
        return "no ImageMagick convert: JPEG rectangles not decoded independently"
    gw, gh, got = driver.read_png(png)
    worst, count = 0, 0
    # only the updates the snapshot handled (more may have arrived before it
    # closed), and in each pixel only the last rectangle that drew it
    handled = stream["updates"][:max(0, update_requests(stream["c2s"]) - 1)]
    owner = {}
    ordered = [r for _, _, rects in handled for r in rects]
    for k, (enc, x, y, w, h, _, _, _) in enumerate(ordered):
        if enc < 0:
            continue
        for j in range(h):
            for i in range(w):
                owner[(x + i, y + j)] = k
    for k, (enc, x, y, w, h, _, _, detail) in enumerate(ordered):
        if enc != TIGHT or not isinstance(detail, tuple):
            continue
        path = os.path.join(workdir, "rect%d.jpg" % count)
        with open(path, "wb") as f:
            f.write(bytes(s2c[detail[1]:detail[1] + detail[2]]))
        ref = driver.imaging.read_jpeg(convert, path)
        if (ref.width, ref.height) != (w, h):
            fail("JPEG rectangle %d is %dx%d inside a %dx%d rectangle" % (count, ref.width, ref.height, w, h))
        for j in range(h):
            for i in range(w):
                if owner.get((x + i, y + j)) != k:
                    continue
                e, g = ref.pixels[j * w + i], got[(y + j) * gw + x + i]
                worst = max(worst, abs(e[0] - g[0]), abs(e[1] - g[1]), abs(e[2] - g[2]))
        count += 1
    if count == 0:
        fail("no JPEG rectangle among the %d update(s) the snapshot handled" % len(handled))
    if worst > JPEG_SAME:
        fail("the snapshot differs by up to %d from ImageMagick's decoding of the %d JPEG rectangle(s)"
             % (worst, count))
    return ("%d JPEG rectangle(s) decoded by ImageMagick: the snapshot differs by at most %d (allowed %d)"
            % (count, worst, JPEG_SAME))


def check_encodings(case, stream, fail, report, after_first=False):
    """The forced encoding was sent, and no other pixel encoding."""
    counts = {}
    tight_kinds = {}
    updates = stream["updates"][1:] if after_first else stream["updates"]
    for _, _, rects in stream["updates"]:
        for enc, x, y, w, h, _, _, detail in rects:
            if enc < 0:
                continue
            counts[enc] = counts.get(enc, 0) + 1
            if enc == TIGHT:
                kind = detail[0] if isinstance(detail, tuple) else detail
                tight_kinds[kind] = tight_kinds.get(kind, 0) + 1
    want = case["expect"]
    allowed = {want, *case.get("also", ())}
    summary = ", ".join("%s %d" % (NAMES.get(e, str(e)), n) for e, n in sorted(counts.items()))
    if tight_kinds:
        summary += " (Tight: %s)" % ", ".join("%s %d" % kv for kv in sorted(tight_kinds.items()))
    if not any(enc == want for _, _, rects in updates for enc, *_ in rects):
        fail("the server sent no %s rectangle%s; it sent: %s"
             % (NAMES[want], " after the first update" if after_first else "", summary or "nothing"))
    other = sorted(set(counts) - allowed)
    if other:
        fail("asked for %s, the server also sent %s; all: %s"
             % (case["encodings"], ", ".join(NAMES.get(e, str(e)) for e in other), summary))
    if "tight_jpeg" in case:
        if case["tight_jpeg"] and not tight_kinds.get("jpeg"):
            fail("asked for Tight with quality %s, no JPEG rectangle came: %s" % (case.get("quality"), summary))
        if not case["tight_jpeg"] and tight_kinds.get("jpeg"):
            fail("asked for Tight without a quality level, JPEG rectangles came: %s" % summary)
    report.append("%d update(s) from the server; rectangles: %s" % (len(stream["updates"]), summary))


# ---------------------------------------------------------------- comparing


def compare(driver, what, want, size, png, tolerance):
    w, h = size
    gw, gh, got = driver.read_png(png)
    if (gw, gh) != (w, h):
        raise driver.Failure("%s: PNG is %dx%d, want %dx%d" % (what, gw, gh, w, h))
    if tolerance is None:
        return driver.compare(what, want, size, png)
    diffs, worst_at, worst, channels = [], None, 0, [0, 0, 0]
    for i, (e, g) in enumerate(zip(want, got)):
        for c in range(3):
            d = abs(e[c] - g[c])
            diffs.append(d)
            if d > channels[c]:
                channels[c] = d
            if d > worst:
                worst, worst_at = d, (i % w, i // w)
    mean = sum(diffs) / float(len(diffs))
    diffs.sort()
    p99 = diffs[len(diffs) * 99 // 100]
    limit_max, limit_mean, limit_p99 = tolerance
    text = ("%s: %dx%d, per-channel difference max %d (r %d g %d b %d, first worst at %s), mean %.2f, "
            "99th percentile %d; allowed max %d, mean %.1f, 99th percentile %d"
            % (what, w, h, worst, channels[0], channels[1], channels[2], worst_at, mean, p99,
               limit_max, limit_mean, limit_p99))
    if worst > limit_max or mean > limit_mean or p99 > limit_p99:
        raise driver.Failure(text)
    if worst == 0:
        raise driver.Failure(text + ": no difference at all, the lossy path was not taken")
    return text


# ---------------------------------------------------------------- Xvnc


class XDisplay:
    """Just enough of the X protocol to copy an area of the root window
    onto itself: what a scrolling window does, and what Xvnc sends as
    CopyRect."""

    def __init__(self, display):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.connect("/tmp/.X11-unix/X%s" % display.lstrip(":").split(".")[0])
        self.s.settimeout(10)
        self.s.sendall(struct.pack("<BxHHHHxx", 0x6C, 11, 0, 0, 0))
        head = self._read(8)
        if head[0] != 1:
            raise OSError("X connection refused: %r" % self._read(struct.unpack("<H", head[6:8])[0] * 4))
        body = self._read(struct.unpack("<H", head[6:8])[0] * 4)
        self.id_base = struct.unpack("<I", body[4:8])[0]
        vendor_len, _, _, formats = struct.unpack("<HHBB", body[16:22])
        screen = 32 + (vendor_len + 3) // 4 * 4 + 8 * formats
        self.root = struct.unpack("<I", body[screen:screen + 4])[0]
        self.gc = self.id_base + 1
        # CreateGC: subwindow-mode IncludeInferiors, no graphics exposures
        self.s.sendall(struct.pack("<BxHIIIII", 55, 6, self.gc, self.root, 0x8000 | 0x10000, 1, 0))
        self.sync()

    def _read(self, n):
        data = b""
        while len(data) < n:
            chunk = self.s.recv(n - len(data))
            if not chunk:
                raise OSError("X server closed the connection")
            data += chunk
        return data

    def copy(self, sx, sy, dx, dy, w, h):
        self.s.sendall(struct.pack("<BxHIIIhhhhHH", 62, 7, self.root, self.root, self.gc, sx, sy, dx, dy, w, h))
        self.sync()

    def sync(self):
        """GetInputFocus round trip: everything before it has been done."""
        self.s.sendall(struct.pack("<BxH", 43, 1))
        while True:
            packet = self._read(32)
            if packet[0] == 0:
                raise OSError("X error %d for request %d" % (packet[1], packet[10]))
            if packet[0] == 1:
                self._read(struct.unpack("<I", packet[4:8])[0] * 4)
                return

    def close(self):
        self.s.close()


def xvnc_screenshot(driver, workdir, env, display):
    return driver.xwd_screenshot(display, os.path.join(workdir, "screen.xwd"), env=env)


def flat_picture(w, h):
    """Few colours in flat areas: Xvnc sends full-colour areas as Raw when
    RRE is asked for, so its RRE needs a picture of this kind."""
    px = []
    for y in range(h):
        for x in range(w):
            if y < 150:
                t = ((x // 23) * 7 + (y // 17) * 13) & 15
                p = ((t * 37) & 255, (t * 91 + 40) & 255, (t * 151 + 7) & 255)
            elif y < 166:
                p = (255, 255, 255) if (x + y) & 1 else (0, 0, 0)
            else:
                cx, cy, gx, gy = x // 8, (y - 166) // 12, x % 8, (y - 166) % 12
                bits = (cx * 2654435761 + cy * 40503) & 0xFFFFFFFF
                ink = gx < 7 and gy < 10 and (bits >> ((gx * 3 + gy) % 29)) & 1
                p = (30, 40, 160) if ink else (250, 246, 230)
            px.append(p)
    return px


def xvnc_with_picture(driver, procs, workdir, report, flat=False):
    xvnc, display, port = driver.start_xvnc(procs, workdir, {})
    env = driver.x_env(workdir, display)
    want = (flat_picture if flat else driver.make_picture)(driver.WIDTH, driver.HEIGHT)
    pic = os.path.join(workdir, "picture.ppm")
    driver.imaging.write_ppm(pic, driver.WIDTH, driver.HEIGHT, want)
    subprocess.run(["display", "-window", "root", pic], env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=30)
    shot = None
    for _ in range(40):
        shot = xvnc_screenshot(driver, workdir, env, display)
        if shot.pixels == want:
            break
        time.sleep(0.1)
    if shot.pixels != want or shot.maxima != (255, 255, 255):
        raise driver.Failure("the picture did not reach the Xvnc screen (%d pixels differ)"
                             % len(driver.imaging.mismatches(want, shot.pixels, driver.WIDTH)))
    report.append("Xvnc %s: picture on the root window, xwd screenshot equals it" % display)
    return display, env, port, shot


def snapshot_argv(args, case, target, out):
    argv = [args.snapshot, "-timeout", "15", "-encodings", case["encodings"]]
    if "quality" in case:
        argv += ["-quality", str(case["quality"])]
    return argv + [target, out]


def snapshot_through(driver, procs, workdir, case, upstream, args):
    relay = TeeRelay(upstream, strip_quality=case.get("strip_quality", False))
    out = os.path.join(workdir, "snapshot.png")
    if os.path.exists(out):
        os.unlink(out)
    try:
        status, text = driver.run_tool(procs, snapshot_argv(args, case, "127.0.0.1:%d" % relay.port, out),
                                       os.path.join(workdir, "snapshot.log"))
    finally:
        relay.close()
    if relay.error:
        raise driver.Failure("relay: %s" % relay.error)
    driver.expect_success(status, text, "snapshot")
    return relay, out


def run_xvnc(name, case, args, procs, workdir, report, driver):
    missing = [t for t in ("Xvnc", "xwd", "display") if not shutil.which(t)]
    if missing:
        raise driver.Skip("not installed: %s (scripts/install-servers.sh installs them)" % " ".join(missing))

    def fail(text):
        raise driver.Failure(text)

    display, env, port, shot = xvnc_with_picture(driver, procs, workdir, report, flat=case.get("flat", False))
    if case.get("scroll"):
        return run_xvnc_scroll(case, args, procs, workdir, report, driver, display, env, port, fail)
    relay, out = snapshot_through(driver, procs, workdir, case, ("127.0.0.1", port), args)
    if case.get("strip_quality"):
        report.append("relay took the quality level(s) %s out of SetEncodings" % relay.stripped)
    stream = stream_of(relay, fail)
    check_encodings(case, stream, fail, report)
    report.append(compare(driver, "snapshot vs Xvnc screen", shot.pixels, (driver.WIDTH, driver.HEIGHT), out,
                          case.get("tolerance")))
    if case.get("tight_jpeg"):
        report.append(check_jpegs(driver, stream, relay.s2c, out, workdir, fail))


def run_xvnc_scroll(case, args, procs, workdir, report, driver, display, env, port, fail):
    """A session is recorded while the screen scrolls (area copies on the
    root window); its updates are then joined into one and played back, so
    the first complete framebuffer rastra-snapshot sees is the scrolled
    one, built with the server's CopyRect rectangles."""
    relay = TeeRelay(("127.0.0.1", port))
    rec = os.path.join(workdir, "session.vncrec")
    p = procs.start([args.record, "-encodings", case["encodings"], "127.0.0.1:%d" % relay.port, rec,
                     "-seconds", "4"], os.path.join(workdir, "record.log"))
    x = None
    try:
        # the first full update has arrived when the walk finds one
        def first_update():
            try:
                return len(walk(relay.s2c, relay.c2s, fail)["updates"]) >= 1
            except Truncated:
                return False

        if not driver.wait_for(first_update, 10):
            fail("no first update within 10 s\n" + driver.tail(os.path.join(workdir, "record.log")))
        time.sleep(0.3)
        x = XDisplay(display)
        w, h = driver.WIDTH, driver.HEIGHT
        x.copy(0, 24, 0, 0, w, h - 24)     # up by 24 rows
        time.sleep(0.5)
        x.copy(0, 0, 17, 9, w - 17, h - 9)  # down and right, overlapping
        time.sleep(0.5)
        x.copy(40, 100, 200, 120, 120, 90)  # a block sideways
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            fail("rastra-record did not end\n" + driver.tail(os.path.join(workdir, "record.log")))
    finally:
        if x:
            x.close()
        relay.close()
    if relay.error:
        fail("relay: %s" % relay.error)
    text = driver.read_text(os.path.join(workdir, "record.log"))
    driver.expect_success(p.returncode, text, "rastra-record")
    shot = xvnc_screenshot(driver, workdir, env, display)
    report.append("scrolled three times by area copies on the root window")
    stream = stream_of(relay, fail)
    check_encodings(case, stream, fail, report, after_first=True)
    copies = [(x0, y0, w0, h0, d) for _, _, rects in stream["updates"]
              for enc, x0, y0, w0, h0, _, _, d in rects if enc == COPYRECT]
    report.append("CopyRect rectangles: %s" % ", ".join("%dx%d+%d+%d from %d,%d" % (w0, h0, x0, y0, d[0], d[1])
                                                         for x0, y0, w0, h0, d in copies))
    # one update holding every rectangle of the session, LastRect at the end
    data = bytes(relay.s2c)
    body = b"".join(data[rs:re] for _, _, rects in stream["updates"]
                    for enc, _, _, _, _, rs, re, _ in rects if enc != LAST_RECT)
    count = sum(1 for _, _, rects in stream["updates"] for r in rects if r[0] != LAST_RECT)
    if count >= 0xFFFF:
        fail("%d rectangles do not fit one update" % count)
    stamp = struct.pack(">II", 1, 0)
    joined = os.path.join(workdir, "joined.vncrec")
    with open(joined, "wb") as f:
        f.write(b"vncLog0.0" + data[:stream["handshake_end"]] + stamp + struct.pack(">BxH", 0, count) + body)
    out = os.path.join(workdir, "snapshot.png")
    if os.path.exists(out):
        os.unlink(out)
    status, text = driver.run_tool(procs, [args.snapshot, "-play", joined, out], os.path.join(workdir, "snapshot.log"))
    driver.expect_success(status, text, "snapshot -play")
    report.append("played back as one update of %d rectangles" % count)
    before = driver.make_picture(driver.WIDTH, driver.HEIGHT)
    if shot.pixels == before:
        fail("the screen did not change after the copies")
    report.append(compare(driver, "snapshot vs scrolled Xvnc screen", shot.pixels, (driver.WIDTH, driver.HEIGHT),
                          out, None))


# ---------------------------------------------------------------- QEMU


def splash_picture(w, h):
    """Gradients, hard-edged blocks, a one-pixel checker band and a row of
    thin stripes, in the 8-bit colours SeaBIOS puts on the screen as they
    are."""
    px = []
    for y in range(h):
        for x in range(w):
            if y < 120:
                p = ((x * 255) // (w - 1), (y * 255) // 119, ((x + y) * 3) & 255)
            elif y < 280:
                t = ((x // 23) * 7 + (y // 17) * 13) & 31
                p = ((t * 37) & 255, (t * 91 + 40) & 255, (t * 151 + 7) & 255)
            elif y < 296:
                p = (255, 255, 255) if (x + y) & 1 else (0, 0, 0)
            elif y < 400:
                bits = ((x // 5) * 2654435761 + (y // 7) * 40503) & 0xFFFFFFFF
                p = (20 + (x // 5) % 200, 30, 100 + (y // 7) % 150) if (bits >> 7) & 1 else (250, 246, 230)
            else:
                p = (x & 255, (x * y) & 255, 255 - (y & 255))
            px.append(p)
    return px


def write_bmp(path, w, h, pixels):
    row = w * 3
    pad = (4 - row % 4) % 4
    with open(path, "wb") as f:
        size = 54 + (row + pad) * h
        f.write(b"BM" + struct.pack("<IHHI", size, 0, 0, 54))
        f.write(struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, (row + pad) * h, 2835, 2835, 0, 0))
        for y in range(h - 1, -1, -1):
            line = pixels[y * w:(y + 1) * w]
            f.write(bytes(v for r, g, b in line for v in (b, g, r)) + bytes(pad))


class Qmp:
    def __init__(self, path):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.settimeout(10)
        self.s.connect(path)
        self.f = self.s.makefile("rwb")
        self.f.readline()  # greeting
        self.call("qmp_capabilities")

    def call(self, command, **arguments):
        msg = {"execute": command}
        if arguments:
            msg["arguments"] = arguments
        self.f.write(json.dumps(msg).encode() + b"\n")
        self.f.flush()
        while True:
            line = self.f.readline()
            if not line:
                raise OSError("QMP closed")
            reply = json.loads(line)
            if "error" in reply:
                raise OSError("QMP %s: %s" % (command, reply["error"]))
            if "return" in reply:
                return reply["return"]

    def close(self):
        self.s.close()


def run_qemu(name, case, args, procs, workdir, report, driver):
    qemu = shutil.which("qemu-system-x86_64")
    if not qemu:
        raise driver.Skip("not installed: qemu-system-x86_64 (scripts/install-servers.sh installs it)")

    def fail(text):
        raise driver.Failure(text)

    want = splash_picture(QEMU_W, QEMU_H)
    splash = os.path.join(workdir, "splash.bmp")
    write_bmp(splash, QEMU_W, QEMU_H, want)
    vnc_sock, qmp_sock = os.path.join(workdir, "vnc.sock"), os.path.join(workdir, "qmp.sock")
    for path in (vnc_sock, qmp_sock):
        if os.path.exists(path):
            os.unlink(path)
    log = os.path.join(workdir, "qemu.log")
    # no guest, no disk, no network: the firmware's boot menu shows the
    # splash for up to 15 s, long enough to pause the machine on it
    procs.start([qemu, "-nodefaults", "-display", "none", "-vga", "std", "-m", "32",
                 "-vnc", "unix:" + vnc_sock + (",lossy=on,non-adaptive=on" if case.get("lossy") else ""),
                 "-qmp", "unix:%s,server=on,wait=off" % qmp_sock,
                 "-boot", "menu=on,splash=%s,splash-time=15000" % splash], log)
    if not driver.wait_for(lambda: os.path.exists(qmp_sock) and os.path.exists(vnc_sock), 10):
        fail("QEMU did not start\n" + driver.tail(log))
    qmp = Qmp(qmp_sock)
    dump = os.path.join(workdir, "screendump.ppm")
    try:
        def splash_shown():
            qmp.call("screendump", filename=dump)
            w, h, px, _ = driver.imaging.read_ppm(dump)
            return (w, h) == (QEMU_W, QEMU_H) and px == want

        if not driver.wait_for(splash_shown, 12, step=0.2):
            fail("the firmware never showed the splash picture\n" + driver.tail(log))
        qmp.call("stop")
        qmp.call("screendump", filename=dump)
        w, h, shot, _ = driver.imaging.read_ppm(dump)
        if (w, h) != (QEMU_W, QEMU_H) or shot != want:
            fail("the screen changed while the machine was paused")
        report.append("QEMU paused on the firmware's splash; its screendump equals the picture")
        relay, out = snapshot_through(driver, procs, workdir, case, vnc_sock, args)
        if case.get("strip_quality"):
            report.append("relay took the quality level(s) %s out of SetEncodings" % relay.stripped)
        stream = stream_of(relay, fail)
        check_encodings(case, stream, fail, report)
        report.append(compare(driver, "snapshot vs QEMU screendump", shot, (w, h), out, case.get("tolerance")))
        if case.get("tight_jpeg"):
            report.append(check_jpegs(driver, stream, relay.s2c, out, workdir, fail))
    finally:
        try:
            qmp.call("quit")
        except OSError:
            pass
        qmp.close()


def run(name, case, args, procs, workdir, report, driver):
    if case["server"] == "qemu":
        run_qemu(name, case, args, procs, workdir, report, driver)
    else:
        run_xvnc(name, case, args, procs, workdir, report, driver)
