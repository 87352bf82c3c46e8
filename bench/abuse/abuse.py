#!/usr/bin/env python3
"""Abuse bench: replays the ways a peer can try to freeze or exhaust tdhost against a real host in
tailnet mode, and prints side by side the host's threads, descriptors, resident memory and the
/api/info answer time of an allowed viewer before, during and after each attack.

    sudo python3 bench/abuse/abuse.py [--tdhost build/bin/tdhost] [--only NAME,...]

Runs as root: the host gets a network namespace of its own with the Tailscale address
100.101.102.103, the attackers a second one joined to it by a veth pair (100.100.0.2 is ada, the
machine's owner; 100.100.0.3 is bob, another tailnet user; 192.0.2.2 is outside the tailnet;
100.100.0.4, a second machine of ada's, asks for /api/info throughout), and
the host finds the fake `tailscale` tool of tests/fixtures at /usr/local/bin through a private
mount namespace. All traffic stays inside these two namespaces; everything is removed at the end.
Figures are noisy on a shared machine: the load average is printed with them.
"""
import argparse
import ctypes
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HOST_IP, ADA, BOB, OUTSIDER = "100.101.102.103", "100.100.0.2", "100.100.0.3", "192.0.2.2"
VIEWER = "100.100.0.4"  # ada's second machine, which measures /api/info while ada-laptop attacks
PORT = 7400
CLONE_NEWNET = 0x40000000


def sh(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Namespaces:
    def __init__(self):
        n = str(os.getpid())
        self.host, self.peer = "tdab-h" + n, "tdab-p" + n
        vh, vp = "tdabh" + n, "tdabp" + n
        sh("ip", "netns", "add", self.host)
        sh("ip", "netns", "add", self.peer)
        for ns in (self.host, self.peer):
            sh("ip", "-n", ns, "link", "set", "lo", "up")
        sh("ip", "link", "add", vh, "netns", self.host, "type", "veth", "peer", "name", vp, "netns", self.peer)
        sh("ip", "-n", self.host, "addr", "add", HOST_IP + "/10", "dev", vh)
        sh("ip", "-n", self.host, "addr", "add", "192.0.2.1/24", "dev", vh)
        for a in (ADA + "/10", BOB + "/10", VIEWER + "/10", OUTSIDER + "/24"):
            sh("ip", "-n", self.peer, "addr", "add", a, "dev", vp)
        sh("ip", "-n", self.host, "link", "set", vh, "up")
        sh("ip", "-n", self.peer, "link", "set", vp, "up")

    def close(self):
        for ns in (self.host, self.peer):
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)


def enter(ns):
    """Moves the calling thread into the named network namespace."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open("/run/netns/" + ns, os.O_RDONLY)
    if libc.setns(fd, CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "setns " + ns)
    os.close(fd)


class FakeTailscale:
    def __init__(self, whois_delay):
        self.dir = tempfile.mkdtemp(prefix="td-abuse-tailscale-")
        fixtures = os.path.join(ROOT, "tests", "fixtures", "tailscale")
        tool = os.path.join(self.dir, "tailscale")
        with open(tool, "w") as f:  # the fixture tool, with a slow whois for bob
            f.write("#!/bin/sh\n")
            f.write('case "$*" in *%s) sleep %s ;; esac\n' % (BOB, whois_delay))
            f.write('TD_FAKE_TAILSCALE_DIR="%s" exec "%s" "$@"\n' % (self.dir, os.path.join(fixtures, "tailscale")))
        os.chmod(tool, 0o755)
        for name, fixture in (("status_--json", "status.json"), ("ip_-4", "ip-4.txt"),
                              ("whois_--json_" + ADA, "whois-ada-laptop.json"),
                              ("whois_--json_" + VIEWER, "whois-ada-laptop.json"),
                              ("whois_--json_" + BOB, "whois-bob-desktop.json")):
            shutil.copy(os.path.join(fixtures, fixture), os.path.join(self.dir, name + ".out"))

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def figures(pid):
    with open("/proc/%d/status" % pid) as f:
        status = f.read()
    threads = int(status.split("Threads:")[1].split()[0])
    rss = int(status.split("VmRSS:")[1].split()[0]) / 1024
    return threads, len(os.listdir("/proc/%d/fd" % pid)), rss


def connect(source, timeout=5, rcvbuf=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect((HOST_IP, PORT))
    return s


def info_ms(limit=15.0):
    """How long ada's second machine waits for /api/info, in milliseconds (None: no answer within
    the limit, or not a 200)."""
    start = time.monotonic()
    try:
        s = connect(VIEWER, timeout=limit)
        s.sendall(b"GET /api/info HTTP/1.1\r\nHost: x\r\n\r\n")
        reply = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            reply += chunk
        s.close()
        if not reply.startswith(b"HTTP/1.1 200"):
            return None
    except OSError:
        return None
    return (time.monotonic() - start) * 1000


def frame(opcode, payload):
    n = len(payload)
    head = bytes([0x80 | opcode])
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", n)
    return head + b"\0\0\0\0" + payload  # a zero mask leaves the payload as it is


def upgrade(source, rcvbuf=None):
    s = connect(source, rcvbuf=rcvbuf)
    s.sendall(b"GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        if not chunk:
            break
        head += chunk
    return s


# ---- the attacks: each starts its peers and returns a function that stops them ----

def spawn(work):
    stop = threading.Event()
    t = threading.Thread(target=work, args=(stop,), daemon=True)
    t.start()

    def end():
        stop.set()
        t.join(30)
    return end


def slow_pinger(ping_size, pings):
    def work(stop):
        s = upgrade(ADA, rcvbuf=4096)
        s.settimeout(3)

        def send():
            for _ in range(pings):
                if stop.is_set():
                    return
                try:
                    s.sendall(frame(9, b"p" * ping_size))
                except OSError:
                    return
        threading.Thread(target=send, daemon=True).start()
        while not stop.wait(2):
            try:
                if not s.recv(4096):
                    break
            except OSError as e:
                if not isinstance(e, socket.timeout):
                    break
        s.close()
    return spawn(work)


def held_connections(source, count, first_bytes):
    def work(stop):
        held = []
        for _ in range(count):
            try:
                s = connect(source, timeout=2)
                if first_bytes:
                    s.sendall(first_bytes)
                held.append(s)
            except OSError:
                pass
        stop.wait()
        for s in held:
            s.close()
    return spawn(work)


def sessions(count, message_size=0):
    def work(stop):
        held = []
        for _ in range(count):
            try:
                s = upgrade(ADA)
                if message_size:
                    s.sendall(frame(1, b'{"type":"x","sdp":"' + b"s" * message_size + b'"}'))
                held.append(s)
            except OSError:
                pass
        # Read whatever the sessions send, so that only the host's own limits are measured.
        while not stop.wait(0.5):
            for s in held:
                try:
                    s.setblocking(False)
                    s.recv(65536)
                except OSError:
                    pass
        for s in held:
            s.close()
    return spawn(work)


def slow_whois(count):
    def work(stop):
        held = []
        for _ in range(count):
            try:
                s = connect(BOB, timeout=2)
                s.sendall(b"GET /api/info HTTP/1.1\r\nHost: x\r\n\r\n")
                held.append(s)
            except OSError:
                pass
        stop.wait()
        for s in held:
            s.close()
    return spawn(work)


ATTACKS = [
    ("slow pinger: 12 pings of 1 MB", lambda: slow_pinger(1 << 20, 12)),
    ("ping flood, 125 B, never read", lambda: slow_pinger(125, 100000)),
    ("1000 half-sent heads (ada)", lambda: held_connections(ADA, 1000, b"GET /api/info HTTP/1.1\r\nHost: x")),
    ("300 idle connections (ada)", lambda: held_connections(ADA, 300, b"")),
    ("300 idle, outside the tailnet", lambda: held_connections(OUTSIDER, 300, b"")),
    ("50 sessions (ada)", lambda: sessions(50)),
    ("16 sessions, one 1 MB message each", lambda: sessions(16, 1000000)),
    ("200 requests, whois takes 10 s", lambda: slow_whois(200)),
]


def measure(pid, seconds):
    """The figures now, and the slowest /api/info answer over the next seconds."""
    worst = 0.0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        ms = info_ms()
        worst = float("inf") if ms is None else max(worst, ms)
        time.sleep(0.25)
    t, fds, rss = figures(pid)
    return t, fds, rss, worst


def run(args):
    ns = Namespaces()
    fake = FakeTailscale(whois_delay=10)
    host = None
    try:
        command = ["ip", "netns", "exec", ns.host, "unshare", "--mount", "--propagation", "private", "sh", "-c",
                   'mount --bind "$0" /usr/local/bin && shift && exec "$@"', fake.dir, "--",
                   os.path.abspath(args.tdhost), "--test-pattern"]
        log = open(args.log, "w")
        host = subprocess.Popen(command, stderr=log, stdout=log)
        enter(ns.peer)
        for _ in range(100):
            if info_ms(1) is not None:
                break
            time.sleep(0.1)
        with open("/proc/%d/comm" % host.pid) as f:
            assert f.read().strip() == "tdhost", "the host process is not tdhost"
        print("tdhost %s, load average %s" % (args.tdhost, " ".join(open("/proc/loadavg").read().split()[:3])))
        print("%-36s %-17s %-17s %-20s %s" % ("attack", "threads", "descriptors", "RSS MB",
                                              "/api/info ms (worst)"))
        print("%-36s %-17s %-17s %-20s %s" % ("", "before/dur/after", "before/dur/after", "before/during/after",
                                              "before/during/after"))
        fmt = lambda v: "none" if v == float("inf") else "%.0f" % v
        for name, attack in ATTACKS:
            if args.only and not any(o in name for o in args.only.split(",")):
                continue
            before = measure(host.pid, 1)
            stop = attack()
            time.sleep(1)
            during = measure(host.pid, 5)
            stop()
            time.sleep(3)
            after = measure(host.pid, 2)
            print("%-36s %-17s %-17s %-20s %s" % (
                name, "%d/%d/%d" % (before[0], during[0], after[0]), "%d/%d/%d" % (before[1], during[1], after[1]),
                "%.0f/%.0f/%.0f" % (before[2], during[2], after[2]),
                "%s/%s/%s" % (fmt(before[3]), fmt(during[3]), fmt(after[3]))), flush=True)
            if host.poll() is not None:
                print("the host has exited")
                break
        start = time.monotonic()
        host.send_signal(signal.SIGINT)
        host.wait(60)
        print("SIGINT to exit: %.0f ms; load average %s" % ((time.monotonic() - start) * 1000,
                                                           " ".join(open("/proc/loadavg").read().split()[:3])))
    finally:
        if host and host.poll() is None:
            host.kill()
            host.wait()
        fake.close()
        ns.close()


if __name__ == "__main__":
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--tdhost", default=os.path.join(ROOT, "build", "bin", "tdhost"))
    p.add_argument("--only", default="", help="comma-separated parts of attack names to run")
    p.add_argument("--log", default="/tmp/td-abuse-host.log", help="where the host's output goes")
    run(p.parse_args())
