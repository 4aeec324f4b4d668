#!/usr/bin/env python3
"""Many RECOGNIZE/STOP cycles through the real server: does it give back what it takes?

  bench/bench_soak.py [--build DIR] [--calls C] [--cycles N] [--stop-at MS] [--result-every-ms MS]

Needs a normal (not sanitizer) build with the targets zezaze_zuro, local_recognizer and
mrcp_client (default DIR: build), and UniMRCP in third_party/unimrcp/install/patched.
Everything runs on 127.0.0.1 in a temporary directory, with free ports.

C calls at once (default 4) each run N cycles (default 2500) in their session: RECOGNIZE with the
speech-to-text grammar, 8 kHz PCMU streamed in real time (started over when it runs out), STOP
--stop-at ms after the IN-PROGRESS response (default 250), then the next RECOGNIZE as soon as
the STOP response is in. The local recognizer (its own process, wss://, scripted back end)
answers a final RESULT per --result-every-ms of audio (default 100), so cycles carry results.

Before the run the server is warmed up with 20 cycles per call; start figures are taken once
its threads and descriptors have held still for 2 s, end figures once they are back where
they started (or after 30 s). Reported for unimrcpserver: VmRSS, open descriptors
(/proc/PID/fd) and threads (/proc/PID/task) at start and end, cycles per second, and the RSS
slope per 1000 cycles (least squares over samples taken every second, the first tenth of the
run and the seconds in which no cycle ended left out), and the requests the server never
answered (mrcp_client sends them again), and the largest RSS seen during the run. A client in
which no cycle ends for 60 s is ended and the figures are taken as they stand. When RSS grew
by 1 MiB or more, the mappings that grew most (/proc/PID/smaps) are listed.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_real_server import SRC, Recognizer, Server, fail, plugin_toml  # noqa: E402

GOAL_RSS_KIB = 1024


def counts(pid):
    rss = int(re.search(r"^VmRSS:\s+(\d+)", open("/proc/%d/status" % pid).read(), re.M).group(1))
    return rss, len(os.listdir("/proc/%d/fd" % pid)), len(os.listdir("/proc/%d/task" % pid))


def smaps(pid):
    """Rss in KiB per mapping name (anonymous ones under "[anon]")."""
    out = {}
    name = None
    for line in open("/proc/%d/smaps" % pid):
        head = line.split()
        if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
            name = head[5] if len(head) > 5 else "[anon]"
        elif head and head[0] == "Rss:":
            out[name] = out.get(name, 0) + int(head[1])
    return out


def settle(pid, target=None, hold=2.0, limit=30.0):
    """Waits until the (fds, threads) of pid have held still for hold seconds, at target when one
    is given; False when limit passed first."""
    deadline = time.monotonic() + limit
    last, since = None, time.monotonic()
    while time.monotonic() < deadline:
        now = counts(pid)[1:]
        if now != last or (target is not None and now != target):
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= hold:
            return True
        time.sleep(0.2)
    return False


class CycleCounter:
    """Counts the STOP responses a client has printed so far, reading its output as it grows."""

    def __init__(self, path):
        self.f = open(path, errors="replace")
        self.rest = ""
        self.n = 0

    def update(self):
        self.rest += self.f.read()
        lines = self.rest.split("\n")
        self.rest = lines.pop()
        self.n += sum(1 for line in lines if re.match(r"^# t=\S+ \S+ STOP\r?$", line))
        return self.n


def run_client(args, out_path, err_path, sample=None, stall_s=60):
    """Runs the client to its end; sample() (when given) once a second returns the cycles done so
    far, and a client in which no cycle ended for stall_s seconds is ended (SIGTERM)."""
    with open(out_path, "w") as out, open(err_path, "w") as err:
        p = subprocess.Popen(args, stdout=out, stderr=err)
        last, since = -1, time.monotonic()
        while p.poll() is None:
            if sample:
                n = sample()
                if n != last:
                    last, since = n, time.monotonic()
                elif time.monotonic() - since > stall_s:
                    print("  no cycle ended for %d s: the client is ended" % stall_s)
                    p.terminate()
                    p.wait()
                    break
            time.sleep(1.0)
    return p.returncode


def slope_per_1000(points):
    """Least-squares slope of (cycles, rss) in KiB per 1000 cycles; None with too few points."""
    if len(points) < 3:
        return None
    n = len(points)
    mx = sum(c for c, _ in points) / n
    my = sum(r for _, r in points) / n
    sxx = sum((c - mx) ** 2 for c, _ in points)
    if sxx == 0:
        return None
    return 1000 * sum((c - mx) * (r - my) for c, r in points) / sxx


def main():
    p = argparse.ArgumentParser(description="RECOGNIZE/STOP cycles through the real server.")
    p.add_argument("--build", default=os.path.join(SRC, "build"), help="the build directory (default: build)")
    p.add_argument("--calls", type=int, default=4, help="calls at once (default 4)")
    p.add_argument("--cycles", type=int, default=2500, help="cycles per call (default 2500)")
    p.add_argument("--stop-at", type=int, default=250, help="ms from IN-PROGRESS to STOP (default 250)")
    p.add_argument("--result-every-ms", type=int, default=100, help="a RESULT per this much audio (default 100)")
    a = p.parse_args()
    a.build = os.path.abspath(a.build)
    for t in ("zezaze_zuro.so", "tools/local_recognizer/local_recognizer", "tools/mrcp_client/mrcp_client"):
        if not os.access(os.path.join(a.build, t), os.R_OK):
            fail("%s/%s is missing: build the targets zezaze_zuro local_recognizer mrcp_client" % (a.build, t))
    work = tempfile.mkdtemp(prefix="bench-soak-")
    rec = server = None
    try:
        print("load average: %.2f %.2f %.2f" % os.getloadavg())
        rec = Recognizer(a.build, work, ["--backend", "scenario", "--result-every-ms", str(a.result_every_ms)])
        toml, keys = plugin_toml(work, rec, "PCMU", "soak")
        server = Server(a.build, work, toml, keys, rtp_span=max(40, 4 * a.calls + 40))
        pid = server.proc.pid

        def client(cycles):
            return server.client_args(a.build) + [
                "--grammar", os.path.join(SRC, "conf/grammars/speech-to-text.xml"), "--channels", str(a.calls),
                "--codec", "PCMU", "--rate", "8000", "--tail-silence", "5000", "--stop-at", str(a.stop_at),
                "--cycles", str(cycles), "--timeout", str(cycles * (a.stop_at + 2000) + 60000), "--log-level", "3"]

        out, err = os.path.join(work, "client.out"), os.path.join(work, "client.err")
        if run_client(client(20), out, err) != 0:
            fail("the warm-up failed:\n" + open(err).read()[-3000:])
        settle(pid)
        rss0, fds0, threads0 = counts(pid)
        maps0 = smaps(pid)
        print("== %d calls x %d RECOGNIZE/STOP cycles (STOP %d ms after IN-PROGRESS, a RESULT per %d ms of audio)" %
              (a.calls, a.cycles, a.stop_at, a.result_every_ms))

        open(out + ".run", "w").close()
        counter = CycleCounter(out + ".run")
        samples = []   # (cycles done, rss KiB)

        def sample():
            samples.append((counter.update(), counts(pid)[0]))
            return samples[-1][0]

        t0 = time.monotonic()
        rc = run_client(client(a.cycles), out + ".run", err, sample)
        wall = time.monotonic() - t0
        done = counter.update()
        if rc != 0:
            print("  the client failed (exit %d); its errors end with:\n%s" % (rc, open(err).read()[-2000:]))
        settled = settle(pid, (fds0, threads0))
        rss1, fds1, threads1 = counts(pid)
        maps1 = smaps(pid)

        print("  cycles done   %8d of %d in %.1f s: %.1f cycles/s" % (done, a.calls * a.cycles, wall, done / wall))
        lost = re.findall(r"^<\S+> (.*) got no response", open(err).read(), re.M)
        if lost:
            print("  requests the server never answered (sent again): %d (%s)" % (len(lost), ", ".join(lost[:5])))
        print("  %-14s %10s %10s %10s" % ("", "start", "end", "change"))
        print("  %-14s %10d %10d %+10d   (largest during the run: %d)" %
              ("VmRSS KiB", rss0, rss1, rss1 - rss0, max([rss0] + [r for _, r in samples])))
        print("  %-14s %10d %10d %+10d" % ("open fds", fds0, fds1, fds1 - fds0))
        print("  %-14s %10d %10d %+10d" % ("threads", threads0, threads1, threads1 - threads0))
        # Samples while cycles went on (a call waiting for a lost response holds its recognition open).
        tail = [s for i, s in enumerate(samples) if s[0] >= done / 10 and i > 0 and s[0] > samples[i - 1][0]]
        slope = slope_per_1000(tail)
        print("  RSS slope     %s KiB per 1000 cycles during the run (%d samples); the sessions' "
              "memory is the server's until they end" % ("%.1f" % slope if slope is not None else "n/a", len(tail)))
        goal = rss1 - rss0 < GOAL_RSS_KIB and fds1 == fds0 and threads1 == threads0
        print("  goal (RSS growth < 1 MiB, fds and threads back): %s%s" %
              ("met" if goal else "MISSED", "" if settled else " (counts had not settled after 30 s)"))
        if rss1 - rss0 >= GOAL_RSS_KIB:
            grown = sorted(((maps1.get(k, 0) - maps0.get(k, 0), k) for k in set(maps0) | set(maps1)), reverse=True)
            print("  mappings that grew most (KiB):")
            for d, k in grown[:6]:
                print("    %+8d  %s" % (d, k))
        print("load average: %.2f %.2f %.2f" % os.getloadavg())
    finally:
        if server:
            server.stop()
        if rec:
            rec.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
