"""TLS cases for run_server_test.py: rastra-snapshot against TigerVNC's Xvnc
with one VeNCrypt type each (TLSNone, TLSVnc, TLSPlain, X509None, X509Vnc,
X509Plain), the PNG compared with Xvnc's screen as in the other Xvnc cases,
and the subtype the client selected read from its log.

The X509 cases make their own CA and a server certificate for 127.0.0.1
(subjectAltName IP only) with the openssl command line in the work
directory.  They fail as they must with a CA of the same name but another
key, and when the client connects as "localhost", a name the certificate
does not carry.

Xvnc checks a Plain user and password through PAM.  A Plain case writes a
PAM service /etc/pam.d/rastra-test-<pid> whose pam_exec script (in the work
directory) accepts exactly one user and one password, and removes it when
the case ends, however it ends.  Writing to /etc/pam.d needs root; without
it these cases skip.

The driver passes itself in (run(..., driver)): its Failure, Skip, Xvnc case
runner and cleanup list are the ones used here.
"""

import glob
import os
import re
import shutil
import subprocess
import sys

PLAIN_USER = "rastra-plain"
# longer than the eight characters VNC authentication keeps: a client that
# cut a Plain password there would be refused
PLAIN_PASSWORD = "pl41n-Secret/with spaces"
PAM_DIR = "/etc/pam.d"
PAM_PREFIX = "rastra-test-"

SUBTYPES = {"TLSNone": 257, "TLSVnc": 258, "TLSPlain": 259, "X509None": 260, "X509Vnc": 261, "X509Plain": 262}
VERIFY_FAILED = r"Server certificate verification failed: [^\n]+"


def _case(security, **kw):
    kw.update(server="xvnc-tls", security=security)
    return kw


CASES = {
    "xvnc-tlsnone": _case("TLSNone"),
    "xvnc-tlsvnc": _case("TLSVnc", password=True),
    "xvnc-tlsplain": _case("TLSPlain", plain=True),
    "xvnc-x509none": _case("X509None"),
    "xvnc-x509vnc": _case("X509Vnc", password=True),
    "xvnc-x509plain": _case("X509Plain", plain=True),
    # the password typed at rastra-snapshot's own prompt, in full
    "xvnc-x509plain-prompt": _case("X509Plain", plain=True, prompt=True),
    "xvnc-tlsvnc-wrongpass": _case("TLSVnc", password="wrong", fail=r"VNC connection failed: .*[Aa]uthentication"),
    "xvnc-tlsplain-wrongpass": _case("TLSPlain", plain=True, password="wrong-" + PLAIN_PASSWORD,
                                     fail=r"VNC connection failed: .*invalid password or username"),
    # a CA with the same name as the real one but another key
    "xvnc-x509-wrongca": _case("X509None", wrong_ca=True, fail=VERIFY_FAILED),
    # the certificate names 127.0.0.1 only
    "xvnc-x509-hostname": _case("X509None", host="localhost",
                                fail=r"Server certificate verification failed: hostname mismatch"),
}
SERVERS = ("xvnc-tls",)


def openssl(driver, workdir, *argv):
    out = subprocess.run(["openssl"] + list(argv), cwd=workdir, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         timeout=30)
    if out.returncode != 0:
        raise driver.Failure("openssl %s failed:\n%s" % (argv[0], out.stdout.decode(errors="replace")))


def make_ca(driver, workdir, stem):
    """A self-signed CA; every CA made here has the same name."""
    openssl(driver, workdir, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", stem + ".key", "-out", stem + ".pem", "-days", "2", "-subj", "/CN=Rastra test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    return os.path.join(workdir, stem + ".pem")


def make_certificates(driver, workdir):
    """CA, and a server certificate signed by it for IP 127.0.0.1 only."""
    ca = make_ca(driver, workdir, "ca")
    ext = os.path.join(workdir, "server.ext")
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectAltName=IP:127.0.0.1\n")
    openssl(driver, workdir, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    openssl(driver, workdir, "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-set_serial", "2", "-days", "2", "-extfile", ext, "-out", "server.pem")
    os.chmod(os.path.join(workdir, "server.key"), 0o600)
    return ca, os.path.join(workdir, "server.pem"), os.path.join(workdir, "server.key")


def pam_module_present():
    return any(glob.glob(os.path.join(d, "pam_exec.so")) for d in
               ("/lib/*/security", "/usr/lib/*/security", "/lib/security", "/usr/lib/security", "/lib64/security"))


def remove_stale_services():
    """Services left by a run that was killed outright (no handler runs on
    SIGKILL): removed once their process is gone."""
    for path in glob.glob(os.path.join(PAM_DIR, PAM_PREFIX + "*")):
        pid = path[len(os.path.join(PAM_DIR, PAM_PREFIX)):]
        if pid.isdigit() and not os.path.exists("/proc/" + pid):
            try:
                os.unlink(path)
            except OSError:
                pass


def install_pam_service(driver, workdir):
    """Writes the checking script and the PAM service; returns the service
    name.  The service file is removed through the driver's cleanup list."""
    script = os.path.join(workdir, "pam-check.py")
    with open(script, "w") as f:
        f.write("#!%s\n"
                "# pam_exec with expose_authtok: the password on stdin, NUL-terminated\n"
                "import os, sys\n"
                "password = sys.stdin.buffer.read().split(b'\\0', 1)[0]\n"
                "ok = os.environ.get('PAM_USER') == %r and password == %r\n"
                "sys.exit(0 if ok else 1)\n" % (sys.executable, PLAIN_USER, PLAIN_PASSWORD.encode()))
    os.chmod(script, 0o700)
    name = PAM_PREFIX + str(os.getpid())
    path = os.path.join(PAM_DIR, name)

    def remove():
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass

    driver.CLEANUPS.append(remove)
    with open(path, "w") as f:
        f.write("# rastra server test %d; removed when the case ends\n"
                "auth required pam_exec.so expose_authtok quiet %s\n"
                "account required pam_permit.so\n" % (os.getpid(), script))
    return name


def run(name, case, args, procs, workdir, report, driver):
    if case["security"].startswith("X509") and not shutil.which("openssl"):
        raise driver.Skip("not installed: openssl (scripts/install-servers.sh installs it)")
    if case.get("plain"):
        if os.geteuid() != 0:
            raise driver.Skip("a Plain case writes a PAM service to %s and needs root" % PAM_DIR)
        if not pam_module_present():
            raise driver.Skip("pam_exec.so not found (package libpam-modules)")
    security = case["security"]
    run_case = dict(case, server="xvnc", xvnc_args=[], snapshot_args=[])
    if case.get("password") is True:
        run_case["password"] = driver.PASSWORD
    x509 = security.startswith("X509")
    if x509:
        ca, cert, key = make_certificates(driver, workdir)
        if case.get("wrong_ca"):
            ca = make_ca(driver, workdir, "other-ca")
        run_case["xvnc_args"] += ["-X509Cert", cert, "-X509Key", key]
        run_case["snapshot_args"] += ["-x509ca", ca]
        report.append("certificates: CA and server certificate for IP 127.0.0.1%s"
                      % (", a second CA of the same name given to the client" if case.get("wrong_ca") else ""))
    try:
        if case.get("plain"):
            remove_stale_services()
            service = install_pam_service(driver, workdir)
            run_case["xvnc_args"] += ["-PAMService", service, "-PlainUsers", PLAIN_USER]
            run_case["snapshot_args"] += ["-user", PLAIN_USER]
            run_case.setdefault("password", PLAIN_PASSWORD)
            report.append("PAM service %s accepts %s with one password" % (service, PLAIN_USER))
        driver.run_xvnc_case(name, run_case, args, procs, workdir, report)
    finally:
        driver.run_cleanups()
    text = driver.read_text(os.path.join(workdir, "snapshot.log"))
    want = SUBTYPES[security]
    # the outer choice (19) is logged alike; the subtype comes after the
    # VeNCrypt version
    inner = text.partition("Got VeNCrypt version")[2]
    selected = re.findall(r"Selecting security type (\d+) ", inner)
    if selected != [str(want)]:
        raise driver.Failure("the client selected VeNCrypt subtypes %s, want [%d] (%s)\n%s"
                             % (selected, want, security, text))
    report.append("VeNCrypt subtype %d (%s) selected" % (want, security))
    if x509 and case.get("fail") and "TLS session initialized.\n" in text:
        raise driver.Failure("the TLS session was set up although the certificate check failed\n" + text)
