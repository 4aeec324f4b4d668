#!/usr/bin/env python3
"""The plugin in the real UniMRCP server, measured at the caller (tools/mrcp_client).

  bench/bench_real_server.py [--build DIR] [--runs R] [--n 10,100] [--seconds S] [--only latency|load]

Needs a normal (not sanitizer) build with the targets zezaze_zuro, local_recognizer,
mrcp_client and mrcp_host_cli (default DIR: build), and UniMRCP in
third_party/unimrcp/install/patched. Everything runs on 127.0.0.1 in a temporary directory, with
free ports; run it on an otherwise quiet machine.

1. latency: one recording (goforward.raw, 16 kHz linear, 1.5 s of silence after it) recognized
   in voice-guide mode, R times, through unimrcpserver (mrcp_client over SIP, MRCPv2 and RTP)
   and through the in-process harness (mrcp_host_cli, real-time media clock), both against the
   local recognizer's offline speech back end. The figure is the time at the caller from the
   RECOGNIZE's IN-PROGRESS response to RECOGNITION-COMPLETE (both stamped on arrival,
   CLOCK_MONOTONIC): the audio starts with the response in both programs.
2. load: N speech-to-text calls at once (for each N) through a fresh unimrcpserver, 8 kHz PCMU
   streamed in real time for S seconds, the local recognizer answering a final RESULT per second
   of audio (--result-every-ms 1000 --stamp-results: the text ends with the CLOCK_MONOTONIC ns
   at which the recognizer wrote the frame), then STOP. Figures: the server process's CPU
   (utime + stime, /proc/PID/stat) from the first call's start to the last call's end per
   call-second; its VmRSS at the peak of the run over its idle VmRSS, per call, and the slope
   between the smallest and the largest N; the delay from the recognizer writing a RESULT to
   mrcp_client receiving its INTERMEDIATE-RESULT, p50 and p99.
"""

import argparse
import os
import re
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

SRC = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
UNIMRCP = os.path.join(SRC, "third_party/unimrcp/install/patched")
RECORDING = "/usr/share/pocketsphinx/test/data/goforward.raw"
CODECS = "PCMU PCMA L16/96/8000 PCMU/97/16000 PCMA/98/16000 L16/99/16000 telephone-event/101/8000"
CREDENTIALS = "bench-ak####bench-sk"
TICKS = os.sysconf("SC_CLK_TCK")


def fail(msg):
    print("bench_real_server: " + msg, file=sys.stderr)
    sys.exit(1)


def percentile(values, p):
    v = sorted(values)
    if not v:
        return float("nan")
    k = (len(v) - 1) * p / 100.0
    lo = int(k)
    hi = min(lo + 1, len(v) - 1)
    return v[lo] + (v[hi] - v[lo]) * (k - lo)


class Recognizer:
    """The local recognizer program over wss:// with a test PKI."""

    def __init__(self, build, work, args):
        self.dir = os.path.join(work, "recognizer-%d" % len(os.listdir(work)))
        os.makedirs(os.path.join(self.dir, "pki"))
        prog = os.path.join(build, "tools/local_recognizer/local_recognizer")
        subprocess.run([prog, "--make-test-pki", os.path.join(self.dir, "pki")], check=True, stdout=subprocess.DEVNULL)
        keys = os.path.join(self.dir, "keys")
        with open(keys, "w") as f:
            f.write(CREDENTIALS)
        self.out = open(os.path.join(self.dir, "out"), "w+")
        self.proc = subprocess.Popen([prog, "--wss-port", "0", "--cert", os.path.join(self.dir, "pki/server.pem"),
                                      "--key", os.path.join(self.dir, "pki/server.key"), "--credentials", keys] + args,
                                     stdout=self.out, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        self.port = None
        while time.monotonic() < deadline and self.port is None:
            if self.proc.poll() is not None:
                fail("the local recognizer ended: " + open(self.out.name).read())
            m = re.search(r"^wss 127\.0\.0\.1:(\d+)$", open(self.out.name).read(), re.M)
            if m:
                self.port = int(m.group(1))
            else:
                time.sleep(0.05)
        if self.port is None:
            fail("the local recognizer did not start")
        self.ca = os.path.join(self.dir, "pki/ca.pem")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=20)


def plugin_toml(work, recognizer, audio_format, name):
    with open(os.path.join(SRC, "conf/unimrcpserver.toml")) as f:
        toml = f.read()
    keys = os.path.join(work, name + ".keys")
    values = {"endpoint": "127.0.0.1:%d" % recognizer.port, "project_id": "bench", "credentials_file": keys,
              "tls_ca_file": recognizer.ca, "audio_format": audio_format, "status_http_bind_addr": ""}
    for key, value in values.items():
        toml, n = re.subn(r"(?m)^%s = .*$" % re.escape(key), '%s = "%s"' % (key, value), toml, count=1)
        if n != 1:
            fail("no %s in the shipped configuration" % key)
    path = os.path.join(work, name + ".toml")
    with open(path, "w") as f:
        f.write(toml)
    return path, keys


class Server:
    """unimrcpserver -w on a root laid out by scripts/unimrcp-root."""

    def __init__(self, build, work, toml, keys, rtp_span=40):
        self.root = tempfile.mkdtemp(prefix="root-", dir=work)
        out = subprocess.run(["python3", os.path.join(SRC, "scripts/unimrcp-root"), "--unimrcp", UNIMRCP,
                              "--root", self.root, "--plugin", os.path.join(build, "zezaze_zuro.so"), "--toml", toml,
                              "--codecs", CODECS, "--rtp-span", str(rtp_span)],
                             check=True, capture_output=True, text=True).stdout
        self.values = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        with open(keys, "w") as f:
            f.write(CREDENTIALS)   # the plugin reads it once and deletes it
        log = open(os.path.join(self.root, "log/unimrcpserver.out"), "w")
        self.proc = subprocess.Popen([os.path.join(UNIMRCP, "bin/unimrcpserver"), "-r", self.root, "-w"],
                                     cwd=self.root, stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while "MRCP Server Started" not in self.log():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                fail("unimrcpserver did not start:\n" + self.log()[-3000:])
            time.sleep(0.05)
        time.sleep(0.5)   # its SIP and MRCP listeners come up right after the line

    def log(self):
        try:
            with open(os.path.join(self.root, "log/unimrcpserver_current.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICKS   # utime, stime

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            return int(re.search(r"^VmRSS:\s+(\d+)", f.read(), re.M).group(1))

    def client_args(self, build):
        v = self.values
        return [os.path.join(build, "tools/mrcp_client/mrcp_client"), "--server", "127.0.0.1:" + v["SIP_PORT"],
                "--client-ip", "127.0.0.1", "--client-sip-port", v["CLIENT_SIP_PORT"],
                "--rtp-ports", "%s-%s" % (v["CLIENT_RTP_MIN"], v["CLIENT_RTP_MAX"])]

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def messages(output):
    """(t, channel, name, text) of every message a client printed."""
    out = []
    for block in re.split(r"(?m)^(?=# t=)", output):
        head, _, text = block.partition("\n")
        m = re.match(r"# t=(\d+\.\d+) (\S+) (\S+)", head)
        if m:
            out.append((float(m.group(1)), m.group(2), m.group(3), text))
    return out


def recognize_to_complete(output):
    """Seconds from the IN-PROGRESS response to RECOGNITION-COMPLETE, and the completion's cause."""
    start = end = None
    cause = ""
    for t, _, name, text in messages(output):
        if name == "RECOGNIZE" and start is None:
            start = t
        if name == "RECOGNITION-COMPLETE":
            end = t
            m = re.search(r"Completion-Cause: *([^\r\n]*)", text)
            cause = m.group(1) if m else "?"
    if start is None or end is None:
        return None, cause
    return end - start, cause


def write_wav16k(path, pcm):
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + len(pcm)) + b"WAVEfmt " +
                struct.pack("<IHHIIHH", 16, 1, 1, 16000, 32000, 2, 16) + b"data" + struct.pack("<I", len(pcm)) + pcm)


def latency(a, work):
    print("== RECOGNIZE (IN-PROGRESS) -> RECOGNITION-COMPLETE at the caller, %d runs each" % a.runs)
    wav = os.path.join(work, "goforward-16k.wav")
    with open(RECORDING, "rb") as f:
        write_wav16k(wav, f.read())
    grammar = os.path.join(SRC, "conf/grammars/voice-guide.xml")
    run_args = ["--grammar", grammar, "--wav", wav, "--tail-silence", "1500", "--timeout", "30000", "--log-level", "3"]
    rec = Recognizer(a.build, work, ["--backend", "sphinx"])
    results = {}
    try:
        toml, keys = plugin_toml(work, rec, "LPCM", "latency")
        server = Server(a.build, work, toml, keys)
        times = []
        try:
            for _ in range(a.runs):
                p = subprocess.run(server.client_args(a.build) + run_args, capture_output=True, text=True, timeout=60)
                d, cause = recognize_to_complete(p.stdout)
                if d is None or not cause.startswith("000"):
                    fail("mrcp_client: no completion 000 (%s):\n%s%s" % (cause, p.stdout, p.stderr))
                times.append(d * 1000)
        finally:
            server.stop()
        results["unimrcpserver + mrcp_client"] = times

        # The harness's tree: <root>/plugin/zezaze_zuro.so reads <root>/conf/mrcp_host_cli.toml.
        root = tempfile.mkdtemp(prefix="harness-", dir=work)
        for d in ("plugin", "conf", "bin"):
            os.makedirs(os.path.join(root, d))
        shutil.copy(os.path.join(a.build, "zezaze_zuro.so"), os.path.join(root, "plugin"))
        shutil.copy(toml, os.path.join(root, "conf/mrcp_host_cli.toml"))
        times = []
        for _ in range(a.runs):
            with open(keys, "w") as f:
                f.write(CREDENTIALS)
            p = subprocess.run([os.path.join(a.build, "tools/mrcp_host_cli/mrcp_host_cli"), "--plugin",
                                os.path.join(root, "plugin/zezaze_zuro.so")] + run_args,
                               capture_output=True, text=True, timeout=60)
            d, cause = recognize_to_complete(p.stdout)
            if d is None or not cause.startswith("000"):
                fail("mrcp_host_cli: no completion 000 (%s):\n%s%s" % (cause, p.stdout, p.stderr[-3000:]))
            times.append(d * 1000)
        results["in-process harness (mrcp_host_cli)"] = times
    finally:
        rec.stop()
    for name, times in results.items():
        print("  %-36s median %7.1f ms   min %7.1f   max %7.1f" % (name, statistics.median(times), min(times), max(times)))
    server_ms = statistics.median(results["unimrcpserver + mrcp_client"])
    harness_ms = statistics.median(results["in-process harness (mrcp_host_cli)"])
    print("  the real server adds %.1f ms (medians)" % (server_ms - harness_ms))


def load(a, work):
    counts = [int(n) for n in a.n.split(",")]
    print("== %s speech-to-text calls at once, %d s of 8 kHz PCMU each, one RESULT per second" %
          (" and ".join(map(str, counts)), a.seconds))
    rec = Recognizer(a.build, work, ["--backend", "scenario", "--result-every-ms", "1000", "--stamp-results"])
    rows = []
    try:
        toml, keys = plugin_toml(work, rec, "PCMU", "load")
        for n in counts:
            server = Server(a.build, work, toml, keys, rtp_span=max(40, 2 * n + 40))
            try:
                time.sleep(1.0)
                idle = server.rss_kib()
                peak = [idle]
                done = threading.Event()

                def sample():
                    while not done.wait(0.25):
                        peak[0] = max(peak[0], server.rss_kib())

                sampler = threading.Thread(target=sample)
                sampler.start()
                ms = a.seconds * 1000
                args = server.client_args(a.build) + [
                    "--grammar", os.path.join(SRC, "conf/grammars/speech-to-text.xml"), "--channels", str(n),
                    "--codec", "PCMU", "--rate", "8000", "--tail-silence", str(ms), "--stop-at", str(ms + 300),
                    "--timeout", str(ms + 60000), "--log-level", "3"]
                cpu0 = server.cpu_seconds()
                t0 = time.monotonic()
                p = subprocess.run(args, capture_output=True, text=True, timeout=a.seconds + 120)
                wall = time.monotonic() - t0
                cpu = server.cpu_seconds() - cpu0
                done.set()
                sampler.join()
            finally:
                server.stop()
            if p.returncode != 0:
                fail("mrcp_client failed with N=%d:\n%s" % (n, p.stderr[-3000:]))
            delays = []
            for t, _, name, text in messages(p.stdout):
                m = re.search(r" t(\d{19})", text)
                if name == "INTERMEDIATE-RESULT" and m:
                    delays.append((t - int(m.group(1)) / 1e9) * 1000)
            rows.append((n, wall, cpu, idle, peak[0], delays))
    finally:
        rec.stop()
    print("  %5s %8s %12s %16s %10s %10s %12s %8s %8s %9s" % (
        "N", "wall s", "server cpu s", "cpu/call-s (ms)", "idle MiB", "peak MiB", "rss/call KiB",
        "p50 ms", "p99 ms", "results"))
    for n, wall, cpu, idle, peak, delays in rows:
        print("  %5d %8.1f %12.2f %16.2f %10.1f %10.1f %12.0f %8.1f %8.1f %9d" % (
            n, wall, cpu, cpu * 1000 / (n * wall), idle / 1024, peak / 1024, (peak - idle) / n,
            percentile(delays, 50), percentile(delays, 99), len(delays)))
    if len(rows) >= 2:
        (n1, _, _, _, p1, _), (n2, _, _, _, p2, _) = rows[0], rows[-1]
        print("  RSS slope between N=%d and N=%d: %.0f KiB per call" % (n1, n2, (p2 - p1) / (n2 - n1)))
    print("  (cpu/call-s: server CPU from the first call's start to the last one's end, per call and second of "
          "that window, SIP set-up and teardown included; 10 ms/s = 1 % of a core)")


def main():
    p = argparse.ArgumentParser(description="The plugin in the real UniMRCP server, measured at the caller.")
    p.add_argument("--build", default=os.path.join(SRC, "build"), help="the build directory (default: build)")
    p.add_argument("--runs", type=int, default=5, help="recognitions per program for the latency (default 5)")
    p.add_argument("--n", default="10,100", help="concurrent calls for the load (default 10,100)")
    p.add_argument("--seconds", type=int, default=20, help="seconds of audio per call for the load (default 20)")
    p.add_argument("--only", choices=("latency", "load"), help="run one part")
    a = p.parse_args()
    a.build = os.path.abspath(a.build)
    for t in ("zezaze_zuro.so", "tools/local_recognizer/local_recognizer", "tools/mrcp_client/mrcp_client",
              "tools/mrcp_host_cli/mrcp_host_cli"):
        if not os.access(os.path.join(a.build, t), os.X_OK if "/" in t else os.R_OK):
            fail("%s/%s is missing: build the targets zezaze_zuro local_recognizer mrcp_client mrcp_host_cli" % (a.build, t))
    work = tempfile.mkdtemp(prefix="bench-real-server-")
    try:
        print("load average: %.2f %.2f %.2f" % os.getloadavg())
        if a.only != "load":
            latency(a, work)
        if a.only != "latency":
            load(a, work)
        print("load average: %.2f %.2f %.2f" % os.getloadavg())
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
