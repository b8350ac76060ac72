#!/usr/bin/env python3
"""Runs one client case: rastra-snapshot (or rastra-record, then a playback)
against a real server, and a pixel-by-pixel comparison of the PNG it writes
with what the server shows.

    run_server_test.py --snapshot PATH --record PATH --pattern-server PATH
                       --case NAME [--workdir DIR]
    run_server_test.py --list

Servers: TigerVNC's Xvnc (an independent implementation) showing a picture
this script generates, and our own pattern server.  Between client and
server there may be a relay of this script: one that rewrites the version
the server announces, a repeater, or a local-socket relay.

Exit status: 0 passed, 1 failed, 77 skipped (Xvnc or an X tool is not
installed; scripts/install-servers.sh installs them).
"""

import argparse
import os
import pty
import re
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import imaging  # noqa: E402
# decoder_cases and tls_cases reach these through this module
from harness import SKIP, Failure, Procs, Skip, end_on_signals, free_port, read_displayfd, read_text, \
    tail, wait_for, x_env, xwd_screenshot  # noqa: E402,F401
WIDTH, HEIGHT = 400, 300
PASSWORD = "Ga7#kQ!z"

# ---------------------------------------------------------------- cases

CASES = {
    # Xvnc: security, encodings, and versions 3.3 / 3.7 through a relay that
    # rewrites the version Xvnc announces (3.8 otherwise)
    "xvnc-none": dict(server="xvnc"),
    "xvnc-copyrect": dict(server="xvnc", encodings="copyrect raw"),
    "xvnc-vncauth": dict(server="xvnc", security="VncAuth", password=PASSWORD),
    "xvnc-vncauth-prompt": dict(server="xvnc", security="VncAuth", password=PASSWORD, prompt=True),
    # 3.8 carries the server's reason; Xvnc's names the authentication
    "xvnc-wrongpass": dict(server="xvnc", security="VncAuth", password="wrong",
                           fail=r"VNC connection failed: .*[Aa]uthentication"),
    "xvnc-v33": dict(server="xvnc", version="3.3"),
    "xvnc-v37": dict(server="xvnc", version="3.7", encodings="copyrect raw"),
    "xvnc-v33-vncauth": dict(server="xvnc", version="3.3", security="VncAuth", password=PASSWORD),
    "xvnc-v33-wrongpass": dict(server="xvnc", version="3.3", security="VncAuth", password="wrong",
                               fail=r"VNC authentication failed\n"),
    "xvnc-v37-wrongpass": dict(server="xvnc", version="3.7", security="VncAuth", password="wrong",
                               fail=r"VNC authentication failed\n"),
    # our own server: a recorded session played back, a repeater, a local
    # socket, and the display-number form of the address
    "own-record-play": dict(server="own", mode="record"),
    "own-repeater": dict(server="own", mode="repeater"),
    "own-unixsock": dict(server="own", mode="unixsock"),
    "own-display": dict(server="own", mode="display"),
}

# one forced encoding per case, Xvnc and QEMU: decoder_cases.py
import decoder_cases  # noqa: E402
CASES.update(decoder_cases.CASES)
# Xvnc's TLS and VeNCrypt types: tls_cases.py
import tls_cases  # noqa: E402
CASES.update(tls_cases.CASES)

# security types that end in VNC authentication (Xvnc needs a password file)
VNC_AUTH_TYPES = ("VncAuth", "TLSVnc", "X509Vnc")

# run once when the case ends, however it ends (also from the signal
# handler): for what a case puts outside its work directory
CLEANUPS = []


def run_cleanups():
    while CLEANUPS:
        try:
            CLEANUPS.pop()()
        except Exception as e:  # the others still run
            print("cleanup failed: %s: %s" % (type(e).__name__, e))

# ---------------------------------------------------------------- pictures


def make_picture(w, h):
    """Gradients, hard-edged blocks, a one-pixel checker band and rows of
    glyph-like bit patterns: every kind of detail a lossy or misaligned
    path would damage."""
    px = []
    for y in range(h):
        for x in range(w):
            if y < 80:
                p = ((x * 255) // (w - 1), (y * 255) // 79, ((x + y) * 3) & 255)
            elif y < 160:
                t = ((x // 23) * 7 + (y // 17) * 13) & 31
                p = ((t * 37) & 255, (t * 91 + 40) & 255, (t * 151 + 7) & 255)
            elif y < 176:
                p = (255, 255, 255) if (x + y) & 1 else (0, 0, 0)
            else:
                # 8x12 cells; a bit of a hash decides ink or paper
                cx, cy, gx, gy = x // 8, (y - 176) // 12, x % 8, (y - 176) % 12
                bits = (cx * 2654435761 + cy * 40503) & 0xFFFFFFFF
                ink = gx < 7 and gy < 10 and (bits >> ((gx * 3 + gy) % 29)) & 1
                p = (20 + cx % 200, 30, 200 - cy * 10) if ink else (250, 246, 230)
            px.append(p)
    return px


def read_png(path):
    """Decodes an 8-bit RGB, non-interlaced PNG (the only kind
    rastra-snapshot writes) into (width, height, pixels)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise Failure("%s: not a PNG file" % path)
    pos, idat, head = 8, b"", None
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if zlib.crc32(kind + body) != struct.unpack(">I", data[pos + 8 + n:pos + 12 + n])[0]:
            raise Failure("%s: bad CRC in chunk %r" % (path, kind))
        if kind == b"IHDR":
            head = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
        pos += 12 + n
    w, h, depth, ctype, _, _, interlace = head
    if (depth, ctype, interlace) != (8, 2, 0):
        raise Failure("%s: depth %d colour type %d interlace %d, want 8-bit RGB" % (path, depth, ctype, interlace))
    raw = zlib.decompress(idat)
    stride = w * 3
    out = bytearray()
    prev = bytearray(stride)
    for y in range(h):
        ftype = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 3] if i >= 3 else 0
            b = prev[i]
            c = prev[i - 3] if i >= 3 else 0
            if ftype == 1:
                line[i] = (line[i] + a) & 255
            elif ftype == 2:
                line[i] = (line[i] + b) & 255
            elif ftype == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif ftype == 4:
                pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
            elif ftype != 0:
                raise Failure("%s: bad filter type %d" % (path, ftype))
        out += line
        prev = line
    it = iter(out)
    return w, h, list(zip(it, it, it))


def compare(what, want, want_size, got_path):
    w, h = want_size
    gw, gh, got = read_png(got_path)
    if (gw, gh) != (w, h):
        raise Failure("%s: PNG is %dx%d, want %dx%d" % (what, gw, gh, w, h))
    bad = imaging.mismatches(want, got, w)
    if bad:
        raise Failure("%s: %d of %d pixels differ, in %s; first: %s"
                      % (what, len(bad), w * h, imaging.bbox(bad), bad[:4]))
    return "%s: %dx%d, all pixels equal" % (what, w, h)


# ---------------------------------------------------------------- relays


def pump(src, dst):
    try:
        while True:
            chunk = src.recv(65536)
            if not chunk:
                break
            dst.sendall(chunk)
    except OSError:
        pass
    for s, how in ((dst, socket.SHUT_WR), (src, socket.SHUT_RD)):
        try:
            s.shutdown(how)
        except OSError:
            pass


def recv_exact(s, n, timeout=10.0):
    s.settimeout(timeout)
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    s.settimeout(None)
    return data


class Relay:
    """Accepts one connection on `listener` and relays it to `upstream()`.
    `greet(client_socket)` runs first and returns the address to connect to
    (or None to use the fixed one); `rewrite_version` replaces the 12-byte
    version line the server sends."""

    def __init__(self, listener, upstream, rewrite_version=None, greet=None):
        self.listener, self.upstream = listener, upstream
        self.rewrite_version, self.greet = rewrite_version, greet
        self.error, self.server_version, self.client_version, self.destination = None, None, None, None
        self.sockets = [listener]
        self.threads = []
        t = threading.Thread(target=self.run, daemon=True)
        t.start()
        self.threads.append(t)

    def run(self):
        try:
            self.listener.settimeout(20)
            c, _ = self.listener.accept()
            self.sockets.append(c)
            target = self.greet(c) if self.greet else None
            u = socket.create_connection(target or self.upstream, timeout=10)
            u.settimeout(None)
            self.sockets.append(u)
            if self.rewrite_version:
                self.server_version = recv_exact(u, 12)
                c.sendall(self.rewrite_version)
                self.client_version = recv_exact(c, 12)
                u.sendall(self.client_version)
            back = threading.Thread(target=pump, args=(u, c), daemon=True)
            back.start()
            self.threads.append(back)
            pump(c, u)
        except Exception as e:  # reported by the case
            self.error = "%s: %s" % (type(e).__name__, e)

    def close(self):
        for s in self.sockets:
            try:
                s.close()
            except OSError:
                pass
        for t in self.threads:
            t.join(2)


def tcp_listener():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    s.listen(1)
    return s, s.getsockname()[1]


# ---------------------------------------------------------------- servers


def start_xvnc(procs, workdir, case):
    """Xvnc on a display it picks itself, RFB on a free loopback port only."""
    log = os.path.join(workdir, "xvnc.log")
    for _ in range(5):
        port = free_port()
        r, w = os.pipe()
        argv = ["Xvnc", "-displayfd", str(w), "-geometry", "%dx%d" % (WIDTH, HEIGHT), "-depth", "24",
                "-localhost", "-interface", "127.0.0.1", "-rfbport", str(port), "-nolisten", "tcp",
                "-SecurityTypes", case.get("security", "None"), "-AlwaysShared", "-br"]
        if case.get("security") in VNC_AUTH_TYPES:
            argv += ["-PasswordFile", os.path.join(workdir, "xvnc.passwd")]
        argv += case.get("xvnc_args", [])
        p = procs.start(argv, log, env=x_env(workdir, ""), pass_fds=(w,))
        os.close(w)
        display = read_displayfd(r, 15, p)
        listening = "port %d" % port
        if display and wait_for(lambda: listening in read_text(log) or p.poll() is not None, 5) \
                and p.poll() is None and listening in read_text(log):
            return p, display, port
        Procs.stop(p)
    raise Failure("Xvnc did not start\n" + tail(log))


def write_vnc_password(workdir, env):
    out = subprocess.run(["vncpasswd", "-f"], input=(PASSWORD + "\n").encode(), stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=env, timeout=10)
    if out.returncode != 0 or len(out.stdout) != 8:
        raise Failure("vncpasswd -f failed: %s" % out.stderr.decode(errors="replace"))
    path = os.path.join(workdir, "xvnc.passwd")
    with open(path, "wb") as f:
        f.write(out.stdout)
    os.chmod(path, 0o600)


class OwnServer:
    def __init__(self, procs, path, workdir, port=None):
        self.dump = os.path.join(workdir, "server-fb.ppm")
        self.log = os.path.join(workdir, "server.log")
        for _ in range(5):
            self.port = port or free_port()
            argv = [path, "-size", "%dx%d" % (WIDTH, HEIGHT), "-dump", self.dump, "-port", str(self.port)]
            self.proc = procs.start(argv, self.log)
            if wait_for(lambda: "READY" in read_text(self.log) or self.proc.poll() is not None, 8) \
                    and self.proc.poll() is None and os.path.exists(self.dump):
                wait_for(lambda: "DUMPED" in read_text(self.log), 3)
                return
            code = Procs.stop(self.proc)
            if code != 3 or port:
                raise Failure("pattern server did not start (status %s)\n%s" % (code, tail(self.log)))
        raise Failure("pattern server found no free port")

    def picture(self):
        w, h, px, maxima = imaging.read_ppm(self.dump)
        if maxima != (255, 255, 255):
            raise Failure("pattern server framebuffer is not 8 bits per channel: %s" % (maxima,))
        return w, h, px


# ---------------------------------------------------------------- the client tools


def run_tool(procs, argv, log, timeout=25.0, password_prompt=None):
    """Runs a tool to the end; returns (status, log text).  With
    password_prompt, the tool gets a terminal of its own as standard input
    and the password is typed when it asks."""
    if password_prompt is None:
        p = procs.start(argv, log)
        try:
            p.wait(timeout)
        except subprocess.TimeoutExpired:
            Procs.stop(p)
            raise Failure("%s did not finish in time\n%s" % (os.path.basename(argv[0]), tail(log)))
        return p.returncode, read_text(log)
    master, slave = pty.openpty()
    try:
        p = procs.start(argv, log, stdin=slave, tty=True)
    finally:
        os.close(slave)
    typed = False
    deadline = time.monotonic() + timeout
    try:
        while p.poll() is None and time.monotonic() < deadline:
            if not typed and "Password: " in read_text(log):
                # give the prompt time to turn echo off before typing
                time.sleep(0.2)
                os.write(master, password_prompt.encode() + b"\n")
                typed = True
            ready, _, _ = select.select([master], [], [], 0.05)
            if ready:
                try:
                    os.read(master, 1024)
                except OSError:
                    pass
        if p.poll() is None:
            Procs.stop(p)
            raise Failure("snapshot did not finish in time\n" + tail(log))
    finally:
        os.close(master)
    if not typed:
        raise Failure("snapshot never asked for the password\n" + tail(log))
    return p.returncode, read_text(log)


def expect_success(status, text, what):
    if status != 0:
        raise Failure("%s failed (status %s)\n%s" % (what, status, "\n".join(text.splitlines()[-30:])))
    for bad in ("AddressSanitizer", "runtime error:", "LeakSanitizer"):
        if bad in text:
            raise Failure("%s: sanitizer report\n%s" % (what, text))


def expect_version(text, version):
    line = "Connected to VNC server, using protocol version %s\n" % version
    if line not in text:
        raise Failure("the log does not say %r\n%s" % (line.strip(), text))
    return "protocol version %s used" % version


# ---------------------------------------------------------------- cases


def run_xvnc_case(name, case, args, procs, workdir, report):
    missing = [t for t in ("Xvnc", "xwd", "display") if not shutil.which(t)]
    if case.get("security") in VNC_AUTH_TYPES and not shutil.which("vncpasswd"):
        missing.append("vncpasswd")
    if missing:
        raise Skip("not installed: %s (scripts/install-servers.sh installs them)" % " ".join(missing))
    env0 = x_env(workdir, "")
    if case.get("security") in VNC_AUTH_TYPES:
        write_vnc_password(workdir, env0)
    xvnc, display, port = start_xvnc(procs, workdir, case)
    env = x_env(workdir, display)

    want = make_picture(WIDTH, HEIGHT)
    pic = os.path.join(workdir, "picture.ppm")
    imaging.write_ppm(pic, WIDTH, HEIGHT, want)
    # display sets the root background and exits with status 1 even then;
    # the screenshot below is what tells whether it worked
    shown = subprocess.run(["display", "-window", "root", pic], env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=30)
    xwd = os.path.join(workdir, "screen.xwd")
    shot = None
    # the root background is painted asynchronously; wait for the picture
    for _ in range(40):
        shot = xwd_screenshot(display, xwd, env=env)
        if shot.pixels == want:
            break
        time.sleep(0.1)
    if (shot.width, shot.height, shot.maxima) != (WIDTH, HEIGHT, (255, 255, 255)):
        raise Failure("Xvnc screen is %dx%d with maxima %s" % (shot.width, shot.height, shot.maxima))
    if shot.pixels != want:
        bad = imaging.mismatches(want, shot.pixels, WIDTH)
        raise Failure("the picture did not reach the Xvnc screen: %d pixels differ (display: status %d, %s)"
                      % (len(bad), shown.returncode, shown.stdout.decode(errors="replace").strip()))
    report.append("Xvnc %s: picture on the root window, xwd screenshot equals it" % display)

    relay = None
    target = port
    if case.get("version"):
        listener, target = tcp_listener()
        relay = Relay(listener, ("127.0.0.1", port),
                      rewrite_version=("RFB 003.%03d\n" % int(case["version"].split(".")[1])).encode())
    out = os.path.join(workdir, "snapshot.png")
    if os.path.exists(out):
        os.unlink(out)
    argv = [args.snapshot]
    if case.get("password") and not case.get("prompt"):
        pwfile = os.path.join(workdir, "client.passwd")
        with open(pwfile, "w") as f:
            f.write(case["password"] + "\n")
        argv += ["-passwdfile", pwfile]
    argv += case.get("snapshot_args", [])
    argv += ["-timeout", "15", "-encodings", case.get("encodings", "raw"),
             "%s:%d" % (case.get("host", "127.0.0.1"), target), out]
    try:
        status, text = run_tool(procs, argv, os.path.join(workdir, "snapshot.log"),
                                password_prompt=case["password"] if case.get("prompt") else None)
    finally:
        if relay:
            relay.close()
    if relay:
        if relay.error:
            raise Failure("relay: %s" % relay.error)
        want_version = ("RFB 003.%03d\n" % int(case["version"].split(".")[1])).encode()
        if relay.server_version != b"RFB 003.008\n" or relay.client_version != want_version:
            raise Failure("relay saw server %r, client answer %r" % (relay.server_version, relay.client_version))
        report.append("relay: Xvnc announced 3.8, the client was shown %s and answered %r"
                      % (case["version"], want_version))
    if case.get("fail"):
        if status == 0 or os.path.exists(out):
            raise Failure("snapshot succeeded where it must fail\n" + text)
        if not re.search(case["fail"], text):
            raise Failure("the log does not say %r\n%s" % (case["fail"], text))
        for bad in ("AddressSanitizer", "runtime error:", "LeakSanitizer"):
            if bad in text:
                raise Failure("sanitizer report\n" + text)
        report.append("refused as it must be (status %d, log: %r)" % (status, re.search(case["fail"], text).group(0)))
        return
    expect_success(status, text, "snapshot")
    report.append(expect_version(text, case.get("version", "3.8")))
    report.append(compare("snapshot vs Xvnc screen", shot.pixels, (WIDTH, HEIGHT), out))


def run_own_case(name, case, args, procs, workdir, report):
    mode = case["mode"]
    port = None
    display = None
    if mode == "display":
        # a port in the display-number range: the address gives 5900 + display
        for candidate in range(7000 + os.getpid() % 2000, 11800):
            with socket.socket() as s:
                try:
                    s.bind(("127.0.0.1", candidate))
                except OSError:
                    continue
            port, display = candidate, candidate - 5900
            break
    server = OwnServer(procs, args.pattern_server, workdir, port)
    w, h, want = server.picture()
    out = os.path.join(workdir, "snapshot.png")
    if os.path.exists(out):
        os.unlink(out)
    snap_log = os.path.join(workdir, "snapshot.log")
    relay = None
    sockdir = None
    try:
        if mode == "record":
            rec = os.path.join(workdir, "session.vncrec")
            started = time.monotonic()
            status, text = run_tool(procs, [args.record, "-encodings", "copyrect raw", "127.0.0.1:%d" % server.port,
                                            rec, "-seconds", "2"], os.path.join(workdir, "record.log"))
            took = time.monotonic() - started
            expect_success(status, text, "rastra-record")
            if took < 1.9:
                raise Failure("rastra-record ended after %.2f s, want 2 s" % took)
            with open(rec, "rb") as f:
                head = f.read(21)
            if head[:9] != b"vncLog0.0" or head[9:21] != b"RFB 003.008\n":
                raise Failure("the recording starts with %r" % head)
            report.append("recorded %d bytes in %.2f s" % (os.path.getsize(rec), took))
            status, text = run_tool(procs, [args.snapshot, "-play", rec, out], snap_log)
        elif mode == "repeater":
            listener, rport = tcp_listener()
            seen = {}

            def greet(c):
                c.sendall(b"RFB 000.000\n")
                block = recv_exact(c, 250)
                seen["block"] = block
                host, _, dport = block.rstrip(b"\0").decode().partition(":")
                return host, int(dport)

            relay = Relay(listener, None, greet=greet)
            status, text = run_tool(procs, [args.snapshot, "-encodings", "raw", "-repeaterdest",
                                            "127.0.0.1:%d" % server.port, "127.0.0.1:%d" % rport, out], snap_log)
            relay.close()
            if relay.error:
                raise Failure("repeater: %s" % relay.error)
            block = seen.get("block", b"")
            dest = ("127.0.0.1:%d" % server.port).encode()
            if len(block) != 250 or block.rstrip(b"\0") != dest or block[len(dest):] != bytes(250 - len(dest)):
                raise Failure("repeater got the destination block %r" % block)
            if "Connected to VNC repeater, using protocol version 0.0\n" not in text:
                raise Failure("the log does not mention the repeater\n" + text)
            report.append("repeater got %r padded to 250 bytes" % dest.decode())
        elif mode == "unixsock":
            sockdir = tempfile.mkdtemp(prefix="rastra-srv-")
            path = os.path.join(sockdir, "vnc.sock")
            listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            listener.bind(path)
            listener.listen(1)
            relay = Relay(listener, ("127.0.0.1", server.port))
            status, text = run_tool(procs, [args.snapshot, "-encodings", "copyrect raw", path, out], snap_log)
            relay.close()
            if relay.error:
                raise Failure("local-socket relay: %s" % relay.error)
            if len(relay.sockets) < 3:
                raise Failure("nothing connected to the local socket")
            report.append("connected through the local socket %s" % path)
        else:
            status, text = run_tool(procs, [args.snapshot, "-encodings", "raw", "127.0.0.1:%d" % display, out],
                                    snap_log)
            report.append("address 127.0.0.1:%d reached port %d" % (display, port))
    finally:
        if relay:
            relay.close()
        if sockdir:
            shutil.rmtree(sockdir, ignore_errors=True)
    expect_success(status, text, "snapshot")
    report.append(expect_version(text, "3.8"))
    report.append(compare("snapshot vs server framebuffer", want, (w, h), out))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--case")
    ap.add_argument("--snapshot")
    ap.add_argument("--record")
    ap.add_argument("--pattern-server")
    ap.add_argument("--workdir")
    args = ap.parse_args()
    if args.list:
        print("\n".join(CASES))
        return 0
    case = CASES.get(args.case)
    if case is None:
        print("unknown case %r" % args.case)
        return 1
    workdir = args.workdir or tempfile.mkdtemp(prefix="rastra-server-test-")
    os.makedirs(workdir, exist_ok=True)
    procs = Procs()

    end_on_signals(procs, also=run_cleanups)
    report = []
    try:
        if case["server"] in decoder_cases.SERVERS:
            decoder_cases.run(args.case, case, args, procs, workdir, report, sys.modules[__name__])
        elif case["server"] in tls_cases.SERVERS:
            tls_cases.run(args.case, case, args, procs, workdir, report, sys.modules[__name__])
        elif case["server"] == "xvnc":
            run_xvnc_case(args.case, case, args, procs, workdir, report)
        else:
            run_own_case(args.case, case, args, procs, workdir, report)
    except Skip as e:
        print("SKIP: %s" % e)
        return SKIP
    except Failure as e:
        print("\n".join(report))
        print("FAIL: %s" % e)
        return 1
    finally:
        procs.end_all()
        run_cleanups()
    print("\n".join(report))
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
