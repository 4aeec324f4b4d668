#!/usr/bin/env python3
"""The Debian package (scripts/package), checked as an operator would meet it.

  check_package.py build   OUT BUILD_DIR   makes the package from BUILD_DIR's programs into OUT
  check_package.py lintian OUT             lintian finds no error in it
  check_package.py files   OUT             what it holds: the bundle's runtime files only, every
                                           RUNPATH relative to $ORIGIN, the configuration under
                                           /etc as conffiles, the service unit
  check_package.py unit    OUT             systemd-analyze verify says nothing about its unit
  check_package.py call    OUT BUILD_DIR   unpacked (dpkg -x) into a temporary root, its server
                                           started with the unit's own steps and command line
                                           (paths moved under that root) answers a recognition
                                           from the packaged mrcp_client against the local
                                           recognizer (BUILD_DIR's, scripted answers)

Nothing is installed into the machine: everything happens under OUT or a temporary directory.
"""

import glob
import os
import random
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

PKG = "zezaze-zuro"
BUNDLE = "/usr/lib/" + PKG
UNIT = "/lib/systemd/system/%s.service" % PKG
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The directories the unit names outside the package, made by systemd for the service.
SERVICE_DIRS = ("/run/" + PKG, "/var/log/" + PKG, "/var/lib/" + PKG)
HELLO = ('{"steps":[{"at_bytes": 1600, "text": "hello there", "start_time": 0, "end_time": 400,'
         ' "is_final": true, "score": 0.9}]}')
KEYS = "pkg-access-key####pkg-secret-key"


def fail(msg):
    print("FAIL: " + msg, file=sys.stderr)
    sys.exit(1)


def run(argv, **kw):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)


def the_deb(out):
    debs = glob.glob(os.path.join(out, PKG + "_*.deb"))
    if len(debs) != 1:
        fail("want one %s_*.deb in %s (run the package_build test first), found %s" % (PKG, out, debs))
    return debs[0]


def wait_for(what, pred, seconds, alive=None):
    """Polls pred until it holds; fails at the deadline or when alive() says the process is gone."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if pred():
            return
        if alive and not alive():
            fail(what + ": the process ended")
        time.sleep(0.05)
    fail("%s: not within %d s" % (what, seconds))


# ---------------------------------------------------------------------------------------------

def build(out, build_dir):
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    started = time.monotonic()
    p = run(["bash", os.path.join(SOURCE, "scripts/package"), "--prebuilt", build_dir, "--out", out])
    if p.returncode != 0:
        fail("scripts/package failed:\n" + p.stdout)
    deb = the_deb(out)
    print("%s: %d KiB, built in %.0f s" % (os.path.basename(deb), os.path.getsize(deb) // 1024,
                                          time.monotonic() - started))


def lintian(out):
    deb = the_deb(out)
    p = run(["lintian", "--fail-on", "error", "--display-info", deb])
    print(p.stdout, end="")
    if p.returncode != 0:
        fail("lintian reports errors")


def contents(deb):
    """Path -> (mode letter, link target) of every entry."""
    tar = subprocess.run("dpkg-deb --fsys-tarfile %s | tar -tvf -" % shlex.quote(deb), shell=True,
                         stdout=subprocess.PIPE, text=True, check=True).stdout
    entries = {}
    for line in tar.splitlines():
        fields = line.split(None, 5)
        name = fields[5]
        target = ""
        if " -> " in name:
            name, target = name.split(" -> ", 1)
        entries[name.lstrip(".").rstrip("/") or "/"] = (fields[0][0], target)
    return entries


def files(out):
    deb = the_deb(out)
    entries = contents(deb)
    problems = []
    # Runtime files only: nothing a build needs.
    for path in entries:
        if re.search(r"(/include/|\.la$|\.a$|\.pc$|-config$|/build-1/|\.exp$)", path):
            problems.append("build-time file " + path)
    for need in (BUNDLE + "/bin/unimrcpserver", BUNDLE + "/bin/mrcp_client", BUNDLE + "/bin/vx_encrypt_pwd",
                 BUNDLE + "/plugin/zezaze_zuro.so", BUNDLE + "/lib/libunimrcpserver.so.0",
                 BUNDLE + "/lib/libapr-1.so.0", BUNDLE + "/lib/libaprutil-1.so.0",
                 "/etc/%s/unimrcpserver.xml" % PKG, "/etc/%s/unimrcpserver.toml" % PKG,
                 "/usr/share/%s/voice-guide.xml" % PKG, "/usr/share/%s/scripts/param_adjust.lua" % PKG, UNIT):
        if need not in entries:
            problems.append("no " + need)
    links = {BUNDLE + "/conf": "/etc/" + PKG, BUNDLE + "/log": "/var/log/" + PKG, BUNDLE + "/var": "/var/lib/" + PKG}
    for link, target in links.items():
        if entries.get(link) != ("l", target):
            problems.append("%s is not a link to %s: %s" % (link, target, entries.get(link)))
    if any(p.startswith("/opt") for p in entries):
        problems.append("files in /opt")

    # Every configuration file is a conffile; the keys are not shipped.
    with tempfile.TemporaryDirectory() as ctl:
        subprocess.run(["dpkg-deb", "-e", deb, ctl], check=True)
        conffiles = open(os.path.join(ctl, "conffiles")).read().split() if os.path.exists(
            os.path.join(ctl, "conffiles")) else []
    etc = sorted(p for p, (kind, _) in entries.items() if p.startswith("/etc/%s/" % PKG) and kind == "-")
    if sorted(conffiles) != etc:
        problems.append("conffiles %s, files under /etc %s" % (conffiles, etc))
    if "/etc/%s/credentials" % PKG in entries:
        problems.append("the package ships a credentials file")

    # No path of the build machine: RUNPATHs relative to $ORIGIN.
    with tempfile.TemporaryDirectory() as root:
        subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
        # The shipped configuration: one SIP transport, the status service on loopback, the keys
        # from the service's runtime directory.
        xml = open(root + "/etc/%s/unimrcpserver.xml" % PKG).read()
        if re.findall(r"<sip-transport>([^<]*)</sip-transport>", xml) not in (["udp"], ["tcp"]):
            problems.append("unimrcpserver.xml does not name one SIP transport")
        toml = open(root + "/etc/%s/unimrcpserver.toml" % PKG).read()
        if not re.search(r'(?m)^status_http_bind_addr = "127\.0\.0\.1:\d+"$', toml):
            problems.append("the status service does not listen on loopback")
        if not re.search(r'(?m)^credentials_file = "/run/%s/credentials"$' % PKG, toml):
            problems.append("the plugin's keys are not read from /run/%s" % PKG)
        for path, (kind, _) in sorted(entries.items()):
            if kind != "-" or not path.startswith(BUNDLE):
                continue
            with open(root + path, "rb") as f:
                if f.read(4) != b"\x7fELF":
                    continue
            dyn = run(["readelf", "-d", root + path]).stdout
            for m in re.finditer(r"\((RUNPATH|RPATH)\)\s+Library (?:runpath|rpath): \[(.*)\]", dyn):
                for entry in m.group(2).split(":"):
                    if not entry.startswith("$ORIGIN"):
                        problems.append("%s %s has %s" % (path, m.group(1), entry))
    if problems:
        fail("\n  ".join(["the package's files:"] + problems))
    print("%d entries, %d conffiles: runtime files only, RUNPATHs relative to $ORIGIN" % (len(entries), len(conffiles)))


def moved(text, root):
    """The text with the package's and its service's own paths put under root (the system's
    programs, /usr/bin/install, stay where they are)."""
    return re.sub(r"(?<![\w/.])/(etc|run|var/log|var/lib|usr/lib|usr/share)/%s\b" % PKG,
                  lambda m: root + m.group(0), text)


def unit_lines(path):
    """(key, value) of the unit's settings, in order."""
    out = []
    for line in open(path):
        line = line.strip()
        if line and not line.startswith(("#", ";", "[")) and "=" in line:
            k, v = line.split("=", 1)
            out.append((k.strip(), v.strip()))
    return out


def unit(out):
    deb = the_deb(out)
    with tempfile.TemporaryDirectory() as root:
        subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
        # The unit's programs are looked for where it names them: under the unpacked root.
        copy = os.path.join(root, PKG + ".service")
        with open(copy, "w") as f:
            f.write(moved(open(root + UNIT).read(), root))
        p = run(["systemd-analyze", "verify", copy])
        print(p.stdout, end="")
        if p.returncode != 0 or p.stdout.strip():
            fail("systemd-analyze verify found fault with the unit")
    print("systemd-analyze verify: nothing to say")


# ---------------------------------------------------------------------------------------------

def free_port(kind=socket.SOCK_STREAM):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def free_udp_range(count):
    """The first of count UDP ports on 127.0.0.1, even, that were all free a moment ago (below the
    ephemeral range, as UniMRCP's RTP ports are)."""
    rng = random.Random(os.getpid())
    for _ in range(200):
        first = rng.randrange(20000, 32000 - count) & ~1
        held = []
        try:
            for port in range(first, first + count):
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                held.append(s)
                s.bind(("127.0.0.1", port))
            return first
        except OSError:
            continue
        finally:
            for s in held:
                s.close()
    fail("no %d free UDP ports on 127.0.0.1" % count)


def set_xml(text, tag, value):
    new, n = re.subn(r"<%s>[^<]*</%s>" % (tag, tag), "<%s>%s</%s>" % (tag, value, tag), text)
    if n != 1:
        fail("the shipped unimrcpserver.xml has %d <%s>" % (n, tag))
    return new


def set_toml(text, key, value):
    new, n = re.subn(r"(?m)^%s = .*$" % re.escape(key), '%s = "%s"' % (key, value), text)
    if n != 1:
        fail("the shipped unimrcpserver.toml has %d %s" % (n, key))
    return new


class Proc:
    """A process in a group of its own, output to a file; stopped (SIGTERM, then SIGKILL) on stop()."""

    def __init__(self, argv, log, cwd=None):
        self.log = log
        with open(log, "wb") as f:
            self.p = subprocess.Popen(argv, stdout=f, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                      cwd=cwd, start_new_session=True)

    def alive(self):
        return self.p.poll() is None

    def output(self):
        try:
            return open(self.log, errors="replace").read()
        except OSError:
            return ""

    def stop(self):
        if self.p.poll() is None:
            os.killpg(self.p.pid, signal.SIGTERM)
            try:
                self.p.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.p.pid, signal.SIGKILL)
                self.p.wait()


def call(out, build_dir):
    deb = the_deb(out)
    root = tempfile.mkdtemp(prefix="zz-package.")
    procs = []
    server_log = root + "/var/log/%s/unimrcpserver_current.log" % PKG
    try:
        subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
        # Links out of the package (conf/, log/, var/, /usr/bin's programs) point under the root.
        for dirpath, dirnames, filenames in os.walk(root):
            for name in dirnames + filenames:
                path = os.path.join(dirpath, name)
                if os.path.islink(path) and os.readlink(path).startswith("/"):
                    target = os.readlink(path)
                    os.unlink(path)
                    os.symlink(root + target, path)
        for d in SERVICE_DIRS:   # RuntimeDirectory=, LogsDirectory=, StateDirectory=
            os.makedirs(root + d)

        # The local recognizer, with its test PKI and the keys it accepts.
        recognizer = os.path.join(build_dir, "tools/local_recognizer/local_recognizer")
        work = root + "/test"
        p = run([recognizer, "--make-test-pki", work + "/pki"])
        if p.returncode != 0:
            fail("local_recognizer --make-test-pki: " + p.stdout)
        with open(work + "/keys", "w") as f:
            f.write(KEYS)
        with open(work + "/scenario.json", "w") as f:
            f.write(HELLO)
        rec = Proc([recognizer, "--wss-port", "0", "--cert", work + "/pki/server.pem", "--key",
                    work + "/pki/server.key", "--credentials", work + "/keys", "--scenario",
                    work + "/scenario.json"], work + "/recognizer.out")
        procs.append(rec)
        port = []

        def recognizer_port():
            m = re.search(r"^wss 127\.0\.0\.1:(\d+)$", rec.output(), re.M)
            if m:
                port.append(m.group(1))
            return bool(m)
        wait_for("local recognizer", recognizer_port, 30, rec.alive)

        # The operator's part: the keys in /etc, the recognizer's address and CA, the server's
        # address and ports (loopback and free here); the status service off, as two servers of
        # one user on one machine would share its counter file.
        etc = root + "/etc/" + PKG
        with open(etc + "/credentials", "w") as f:
            f.write(KEYS)
        os.chmod(etc + "/credentials", 0o600)
        toml = open(etc + "/unimrcpserver.toml").read()
        for k, v in (("endpoint", "127.0.0.1:" + port[0]), ("project_id", "pkg"),
                     ("tls_ca_file", work + "/pki/ca.pem"), ("status_http_bind_addr", "")):
            toml = set_toml(toml, k, v)
        with open(etc + "/unimrcpserver.toml", "w") as f:
            f.write(moved(toml, root))
        sip, mrcp = free_port(socket.SOCK_DGRAM), free_port()
        rtp = free_udp_range(40)   # 20 ports for the server, 20 for the client
        xml = open(etc + "/unimrcpserver.xml").read()
        xml = xml.replace('<ip type="auto"/>', "<ip>127.0.0.1</ip>")
        for tag, value in (("sip-port", sip), ("mrcp-port", mrcp), ("rtp-port-min", rtp), ("rtp-port-max", rtp + 19)):
            xml = set_xml(xml, tag, value)
        with open(etc + "/unimrcpserver.xml", "w") as f:
            f.write(xml)

        # The unit's own steps, as systemd would take them (its user is the test's own here).
        settings = unit_lines(root + UNIT)
        for k, v in settings:
            if k == "ConditionPathExists" and not os.path.exists(moved(v, root)):
                fail("the unit's condition %s does not hold" % v)
        for k, v in settings:
            if k == "ExecStartPre":
                argv = shlex.split(moved(v.lstrip("+-"), root))
                for opt in ("-o", "-g"):   # the service user, who does not exist here
                    if opt in argv:
                        i = argv.index(opt)
                        del argv[i:i + 2]
                p = run(argv)
                if p.returncode != 0:
                    fail("ExecStartPre %s: %s" % (v, p.stdout))
        start = [moved(v, root) for k, v in settings if k == "ExecStart"]
        if len(start) != 1:
            fail("the unit has %d ExecStart" % len(start))
        server = Proc(shlex.split(start[0]), work + "/server.out", cwd="/")
        procs.append(server)
        sip_hex = ":%04X " % sip

        def server_ready():
            log = open(server_log, errors="replace").read() if os.path.exists(server_log) else ""
            return "MRCP Server Started" in log and sip_hex in open("/proc/net/udp").read()
        wait_for("the unpacked server (log: %s)" % server_log, server_ready, 30, server.alive)

        # The packaged client, by its /usr/bin name.
        client = [root + "/usr/bin/mrcp_client", "--server", "127.0.0.1:%d" % sip, "--client-ip", "127.0.0.1",
                  "--rtp-ports", "%d-%d" % (rtp + 20, rtp + 39), "--grammar",
                  root + "/usr/share/%s/voice-guide.xml" % PKG, "--tail-silence", "3000", "--timeout", "20000"]
        p = subprocess.run(client, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
        log = open(server_log, errors="replace").read()
        report = "\n--- client (exit %d):\n%s%s\n--- server log (tail):\n%s\n--- recognizer:\n%s" % (
            p.returncode, p.stdout, p.stderr, log[-4000:], rec.output()[-2000:])
        if p.returncode != 0 or "RECOGNITION-COMPLETE" not in p.stdout or "hello there" not in p.stdout:
            fail("no recognition through the unpacked server" + report)
        if "Completion-Cause: 000 success" not in p.stdout:
            fail("the recognition did not succeed" + report)
        # The plugin read the keys the unit's step copied, and deleted them.
        if os.path.exists(root + "/run/%s/credentials" % PKG):
            fail("the keys' copy is still in the runtime directory" + report)
        if "ak or sk is empty" in log:
            fail("the plugin started without keys" + report)
        # The server runs on the bundle's own libraries, APR included, and no other copy of them.
        maps = open("/proc/%d/maps" % server.p.pid).read()
        for lib in ("libapr-1.so", "libaprutil-1.so", "libunimrcpserver.so", "zezaze_zuro.so"):
            paths = {line.split()[-1] for line in maps.splitlines() if lib in line}
            if not paths or any(not p_.startswith(root + BUNDLE + "/") for p_ in paths):
                fail("the server maps %s from %s" % (lib, sorted(paths)))
        print("the unpacked server answered: RECOGNITION-COMPLETE 000 \"hello there\"; log in /var/log/%s" % PKG)
    finally:
        for proc in reversed(procs):
            proc.stop()
        shutil.rmtree(root, ignore_errors=True)


def main():
    if len(sys.argv) < 3:
        fail(__doc__)
    cmd, out = sys.argv[1], sys.argv[2]
    if cmd in ("build", "call") and len(sys.argv) != 4:
        fail("%s needs OUT and BUILD_DIR" % cmd)
    {"build": lambda: build(out, sys.argv[3]), "lintian": lambda: lintian(out), "files": lambda: files(out),
     "unit": lambda: unit(out), "call": lambda: call(out, sys.argv[3])}.get(cmd, lambda: fail(__doc__))()


if __name__ == "__main__":
    main()
