# SPDX-License-Identifier: MIT
"""The process harness the real-peer drivers share (tests/viewers,
tests/servers): children in process groups of their own that die with the
driver, free ports, logs, waiting, X servers started with -displayfd, X
environments and xwd screenshots.

A driver adds this directory to sys.path and imports the module; it
writes nothing into the source tree (set sys.dont_write_bytecode first).
"""

import ctypes
import ctypes.util
import os
import select
import signal
import socket
import subprocess
import sys
import time

import imaging

SKIP = 77  # the exit status CTest counts as skipped


class Failure(Exception):
    pass


class Skip(Exception):
    pass


_libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)
PR_SET_PDEATHSIG = 1


def child_setup():
    """A process group of its own, killed when the driver dies."""
    os.setsid()
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def child_setup_tty():
    """As child_setup, with standard input as the controlling terminal."""
    child_setup()
    import fcntl
    import termios
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


class Procs:
    """Every child of a case, each in its own process group; end_all()
    ends them."""

    def __init__(self):
        self.procs = []

    def start(self, argv, log, env=None, stdin=subprocess.DEVNULL, stdout=None, tty=False, pass_fds=()):
        """Standard error (and standard output unless given) go to log."""
        out = open(log, "wb")
        p = subprocess.Popen(argv, stdin=stdin, stdout=stdout if stdout is not None else out, stderr=out,
                             env=env, close_fds=True, pass_fds=pass_fds,
                             preexec_fn=child_setup_tty if tty else child_setup)
        p.log_file = out
        self.procs.append(p)
        return p

    def adopt(self, p):
        """A child started elsewhere (with child_setup), ended with the rest."""
        p.log_file = None
        self.procs.append(p)
        return p

    @staticmethod
    def stop(p, sig=signal.SIGTERM, wait=3.0):
        """Signals the process group, then kills whatever is left of it;
        returns the exit status of the leader."""
        if p.poll() is None:
            try:
                os.killpg(p.pid, sig)
            except ProcessLookupError:
                pass
            try:
                p.wait(wait)
            except subprocess.TimeoutExpired:
                pass
        # the leader if it is still there, and anything it left in its group
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        p.wait(5)
        return p.returncode

    def end_all(self):
        for p in reversed(self.procs):
            self.stop(p, wait=2.0)
            try:
                if p.log_file is not None:
                    p.log_file.close()
            except Exception:
                pass


def end_on_signals(procs, also=None, signals=(signal.SIGTERM, signal.SIGINT)):
    """On any of signals: end every child, run also(), exit with status 1."""

    def on_signal(sig, _frame):
        procs.end_all()
        if also is not None:
            also()
        sys.exit(1)

    for s in signals:
        signal.signal(s, on_signal)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


def tail(path, lines=40):
    return "\n".join(read_text(path).splitlines()[-lines:]) or "(no log)"


def wait_for(pred, timeout, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(step)
    return pred()


def read_displayfd(r, timeout, proc=None):
    """The display an X server started with -displayfd writes to the pipe
    r, as ":N", or None if it wrote none in time (or proc ended).  Closes r."""
    data = b""
    deadline = time.monotonic() + timeout
    while not data.endswith(b"\n") and time.monotonic() < deadline and (proc is None or proc.poll() is None):
        ready, _, _ = select.select([r], [], [], 0.2)
        if ready:
            chunk = os.read(r, 64)
            if not chunk:
                break
            data += chunk
    os.close(r)
    return ":" + data.decode().strip() if data.strip() else None


def x_env(workdir, display, xdg=False):
    """The environment of an X program: a home in the work directory, no
    VNC_ or XAUTH settings of the caller, and with xdg its configuration,
    data and state there too."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("VNC_", "XAUTH"))}
    home = os.path.join(workdir, "home")
    os.makedirs(home, exist_ok=True)
    env.update(HOME=home, DISPLAY=display, LC_ALL="C")
    if xdg:
        env.update(XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_DATA_HOME=os.path.join(home, ".local"),
                   XDG_STATE_HOME=os.path.join(home, ".state"))
    return env


def xwd_screenshot(display, path, env=None, timeout=20):
    """The root window of display, through xwd into path, as an imaging.Image."""
    r = subprocess.run(["xwd", "-root", "-silent", "-display", display, "-out", path], env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=timeout)
    if r.returncode != 0:
        raise Failure("xwd failed: " + r.stderr.decode(errors="replace"))
    return imaging.read_xwd(path)
