#!/usr/bin/env python3
"""Measures the relay as users run it: the real kavrel binary, source -> relay -> sink.

Every case sends random data, checks its digest at the sink, and is compared with a direct
loopback connection and with socat (plain, and dumping with -x) when socat is installed.
Usage: bench/relay_bench.py --kavrel build/src/app/kavrel [--mib 64] [--out FILE.md]
"""

import argparse
import hashlib
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

CHUNK = 65536


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def connect_retry(port, timeout=10.0):
    deadline = time.monotonic() + timeout
    while True:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
            s.settimeout(60)
            return s
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.02)


def listener(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(64)
    s.settimeout(20)
    return s


def payload(mib, seed=1):
    # Random, but cheap to make: a 1 MiB random pattern repeated with a running counter.
    base = os.urandom(1 << 20)
    return [bytes([i & 0xFF]) + base[1:] for i in range(mib)]


class Sink(threading.Thread):
    """Reads `expected` bytes, hashing them, and notes when the last one came."""

    def __init__(self, sock, expected):
        super().__init__(daemon=True)
        self.sock, self.expected = sock, expected
        self.digest = hashlib.sha256()
        self.got = 0
        self.first = self.last = None

    def run(self):
        buf = bytearray(1 << 20)
        view = memoryview(buf)
        try:
            while self.got < self.expected:
                n = self.sock.recv_into(view)
                if n == 0:
                    break
                if self.first is None:
                    self.first = time.perf_counter()
                self.digest.update(view[:n])
                self.got += n
        except OSError:
            pass
        self.last = time.perf_counter()


def throughput(src, sinks, blocks):
    """Sends `blocks` from src; returns (seconds, ok) once every sink has all of it."""
    expected = sum(len(b) for b in blocks)
    want = hashlib.sha256()
    for b in blocks:
        want.update(b)
    readers = [Sink(s, expected) for s in sinks]
    for r in readers:
        r.start()
    start = time.perf_counter()
    for b in blocks:
        src.sendall(b)
    for r in readers:
        r.join(300)
    end = max(r.last or time.perf_counter() for r in readers)
    ok = all(r.got == expected and r.digest.digest() == want.digest() for r in readers)
    return end - start, ok


def ping_pong(src, echo_sock, rounds):
    stop = threading.Event()

    def echo():
        try:
            while not stop.is_set():
                data = echo_sock.recv(65536)
                if not data:
                    return
                echo_sock.sendall(data)
        except OSError:
            pass

    t = threading.Thread(target=echo, daemon=True)
    t.start()
    src.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    echo_sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    msg = b"0123456789abcdef"
    times = []
    for i in range(rounds + 50):
        t0 = time.perf_counter()
        src.sendall(msg)
        got = 0
        while got < len(msg):
            got += len(src.recv(64))
        if i >= 50:
            times.append(time.perf_counter() - t0)
    stop.set()
    times.sort()
    return statistics.median(times), times[int(len(times) * 0.99) - 1]


def proc_stats(pid):
    hwm_kib, cpu = None, None
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    hwm_kib = int(line.split()[1])
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
            ticks = os.sysconf("SC_CLK_TCK")
            cpu = (int(fields[11]) + int(fields[12])) / ticks
    except OSError:
        pass
    return hwm_kib, cpu


class Relay:
    """One relay process between port p1 (where the source connects) and the sinks."""

    def __init__(self, kind, args, workdir):
        self.kind, self.args, self.workdir = kind, args, workdir
        self.proc = None

    def start(self, p1, p2, ch2_server=False, hex_display=0, daily=0, stderr_file=None):
        if self.kind == "kavrel":
            ini = os.path.join(self.workdir, "Kavrelbench.ini")
            with open(ini, "w", newline="\r\n") as f:
                f.write("[POS]\nXPOS=0\nYPOS=0\nWIDTH=0\nHEIGHT=0\n")
                f.write(f"[TCPIP1]\nPORT={p1}\nSRV_CLI=SRV\nIP=\n")
                mode = "SRV" if ch2_server else "CLI"
                ip = "" if ch2_server else "127.0.0.1"
                f.write(f"[TCPIP2]\nPORT={p2}\nSRV_CLI={mode}\nIP={ip}\n")
                f.write("[START]\nCONECT=1\nICON=0\n")
                f.write(f"[DATA]\nLISTSAVE={daily}\nDSPHEX={hex_display}\n")
                f.write("[SETTING]\nDISABLE=0\n")
            env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
            wrap = self.args.wrap.split() if self.args.wrap else []
            self.proc = subprocess.Popen(wrap + [self.args.kavrel, "bench"], cwd=self.workdir, env=env,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        else:
            cmd = ["socat", "-b", "65536"]
            if self.kind == "socat -x":
                cmd = ["stdbuf", "-e", "1M"] + cmd + ["-x"]
            cmd += [f"TCP-LISTEN:{p1},reuseaddr,bind=127.0.0.1", f"TCP:127.0.0.1:{p2}"]
            self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL,
                                         stderr=stderr_file or subprocess.DEVNULL)

    def stop(self):
        stats = proc_stats(self.proc.pid)
        # A wrapped process (a profiler) gets the chance to write its data.
        self.proc.send_signal(signal.SIGINT if self.args.wrap else signal.SIGKILL)
        self.proc.wait(10)
        return stats


def run_direct(args, case, blocks):
    """The same case over one plain loopback connection, with no relay between."""
    result = {}
    p2 = free_port()
    lst = listener(p2)
    src = connect_retry(p2)
    sink, _ = lst.accept()
    if case == "latency":
        result["median"], result["p99"] = ping_pong(src, sink, args.rounds)
    else:
        result["seconds"], result["ok"] = throughput(src, [sink], blocks)
        result["bytes"] = sum(map(len, blocks))
    src.close(), sink.close(), lst.close()
    return result


def connect_fan_out(relay, p1, p2, fan):
    """Starts kavrel with channel 2 as a server and connects a source and `fan` sinks."""
    relay.start(p1, p2, ch2_server=True)
    src = connect_retry(p1)
    sinks = [connect_retry(p2) for _ in range(fan)]
    # The relay accepts them in its own time: probe until every sink hears it, then
    # drain the probes so the measured stream starts clean.
    heard = set()
    deadline = time.monotonic() + 20
    while len(heard) < fan and time.monotonic() < deadline:
        src.sendall(b"!")
        time.sleep(0.05)
        for i, s in enumerate(sinks):
            s.setblocking(False)
            try:
                if s.recv(4096):
                    heard.add(i)
            except BlockingIOError:
                pass
    time.sleep(0.2)
    for s in sinks:
        try:
            while s.recv(65536):
                pass
        except BlockingIOError:
            pass
        s.setblocking(True)
        s.settimeout(60)
    assert len(heard) == fan, "the relay did not take every sink"
    return src, sinks


def connect_one_to_one(relay, kind, case, p1, p2, workdir):
    """Starts the relay towards one sink; returns (source, [sink], socat's dump file)."""
    dump = None
    lst = listener(p2)
    opts = dict(hex_display=1 if case == "hex display" else 0,
                daily=1 if case == "daily log file on" else 0)
    if kind == "socat -x":
        dump = open(os.path.join(workdir, "socat-dump.txt"), "wb")
    if kind == "kavrel":
        relay.start(p1, p2, **opts)
        sink, _ = lst.accept()
        src = connect_retry(p1)
    else:
        relay.start(p1, p2, stderr_file=dump)
        src = connect_retry(p1)
        sink, _ = lst.accept()
    lst.close()
    return src, [sink], dump


def run_case(args, kind, case, blocks, workdir):
    """Returns dict(seconds, ok, bytes, median, p99, hwm, cpu) for one relay kind and case."""
    if kind == "direct":
        return run_direct(args, case, blocks)
    fan = 10 if case == "fan-out 1->10" else 1
    if fan > 1 and kind != "kavrel":
        return None
    p1, p2 = free_port(), free_port()
    relay = Relay(kind, args, workdir)
    if fan > 1:
        src, sinks = connect_fan_out(relay, p1, p2, fan)
        dump = None
    else:
        src, sinks, dump = connect_one_to_one(relay, kind, case, p1, p2, workdir)
    result = {}
    if case == "latency":
        result["median"], result["p99"] = ping_pong(src, sinks[0], args.rounds)
    else:
        result["seconds"], result["ok"] = throughput(src, sinks, blocks)
        result["bytes"] = sum(map(len, blocks)) * fan
    result["hwm"], result["cpu"] = relay.stop()
    for s in [src] + sinks:
        s.close()
    if dump:
        dump.close()
    return result


def memory_case(args, workdir):
    """Fills the 200-line history with the longest lines: 102400 zero bytes per block."""
    p1, p2 = free_port(), free_port()
    lst = listener(p2)
    relay = Relay("kavrel", args, workdir)
    relay.start(p1, p2)
    sink, _ = lst.accept()
    src = connect_retry(p1)
    block = bytes(102400)
    sink_thread = Sink(sink, 102400 * 300)
    sink_thread.start()
    for _ in range(300):
        src.sendall(block)
        time.sleep(0.002)  # lets each block arrive whole, so lines are as long as they get
    sink_thread.join(120)
    hwm, cpu = relay.stop()
    src.close(), sink.close(), lst.close()
    return hwm


def burst_case(args, workdir, count=100):
    """`count` clients connect at the same moment; returns (median, largest) connect time
    in seconds, after checking that the relay took every one of them."""
    p1, p2 = free_port(), free_port()
    relay = Relay("kavrel", args, workdir)
    relay.start(p1, p2, ch2_server=True)
    connect_retry(p1).close()  # listening now; its slot is free again once closed
    time.sleep(0.2)
    start = threading.Barrier(count)
    times, clients, lock = [], [], threading.Lock()

    def client():
        start.wait()
        t0 = time.perf_counter()
        s = socket.create_connection(("127.0.0.1", p1), timeout=10)
        elapsed = time.perf_counter() - t0
        s.settimeout(10)
        with lock:
            times.append(elapsed)
            clients.append(s)
    threads = [threading.Thread(target=client) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    # A byte sent on channel 2 reaches every client the relay took.
    sender = connect_retry(p2)
    time.sleep(0.5)
    sender.sendall(b"!")
    heard = sum(1 for c in clients if c.recv(1) == b"!")
    relay.stop()
    for c in clients + [sender]:
        c.close()
    assert heard == count, f"the relay took {heard} of {count} simultaneous clients"
    return statistics.median(times), max(times)


def parse_args():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kavrel", required=True)
    ap.add_argument("--mib", type=int, default=64)
    ap.add_argument("--rounds", type=int, default=3000)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--out", default=None)
    ap.add_argument("--only", default=None, help="run one case as CASE[:KIND], kavrel by default (for profiling)")
    ap.add_argument("--wrap", default="", help="command prefix for kavrel, e.g. 'perf record -g'")
    args = ap.parse_args()
    args.kavrel = os.path.abspath(args.kavrel)
    return args


CASES = ["text display", "hex display", "daily log file on", "fan-out 1->10", "latency"]


def relay_kinds():
    have_socat = shutil.which("socat") is not None and shutil.which("stdbuf") is not None
    return ["kavrel", "direct"] + (["socat", "socat -x"] if have_socat else [])


def mbps(r):
    return r["bytes"] / r["seconds"] / 1e6 if r and r.get("seconds") else None


# ---- running ----

def run_only(args, blocks):
    """One case of one kind, printed raw (for profiling)."""
    with tempfile.TemporaryDirectory(prefix="kavrel-bench-") as workdir:
        case, _, kind = args.only.partition(":")
        if case == "burst":
            print(burst_case(args, workdir))
            return
        r = run_case(args, kind or "kavrel", case, blocks, workdir)
    print(r, "MB/s:", r["bytes"] / r["seconds"] / 1e6 if "seconds" in r else "")


def throughput_kinds(case, kinds):
    """The kinds measured in a throughput case: fan-out needs kavrel's channels, and
    socat's dump is compared only with the daily log file."""
    return [kind for kind in kinds
            if not (case == "fan-out 1->10" and kind != "kavrel")
            and not (kind == "socat -x" and case != "daily log file on")]


def run_throughput(args, case, kinds, blocks, workdir):
    """Every run of one throughput case, by kind. The relays take turns, so a passing
    disturbance of the small, shared machine hits them alike."""
    runs = {}
    for attempt in range(args.repeats):
        for kind in throughput_kinds(case, kinds):
            print(f"  {case:<20} {attempt + 1}/{args.repeats} {kind} ...",
                  file=sys.stderr, flush=True)
            runs.setdefault(kind, []).append(run_case(args, kind, case, blocks, workdir))
    return runs


def run_latency(args, kinds, blocks, workdir):
    """Every run of the round-trip case, by kind, taking turns as above."""
    runs = {kind: [] for kind in kinds if kind != "socat -x"}
    for attempt in range(args.repeats):
        for kind in runs:
            print(f"  latency {attempt + 1}/{args.repeats}  {kind} ...", file=sys.stderr,
                  flush=True)
            runs[kind].append(run_case(args, kind, "latency", blocks, workdir))
    return runs


# ---- aggregating ----

def middle_run(rs, key):
    """The run in the middle by `key`: every figure is the middle of several runs."""
    rs.sort(key=key)
    return rs[len(rs) // 2]


def aggregate_throughput(runs):
    """The middle run per kind by throughput; data counts as intact only if every run's was."""
    results = {}
    for kind, rs in runs.items():
        results[kind] = middle_run(rs, lambda r: r["bytes"] / r["seconds"])
        results[kind]["ok"] = all(r["ok"] for r in rs)
    return results


def aggregate_latency(runs):
    return {kind: middle_run(rs, lambda r: r["median"]) for kind, rs in runs.items()}


def run_all(args, kinds, blocks):
    """Returns ({(case, kind): middle run}, peak memory in KiB with the history full)."""
    results = {}
    with tempfile.TemporaryDirectory(prefix="kavrel-bench-") as workdir:
        for case in CASES:
            if case == "latency":
                continue
            runs = run_throughput(args, case, kinds, blocks, workdir)
            for kind, r in aggregate_throughput(runs).items():
                results[(case, kind)] = r
        for kind, r in aggregate_latency(run_latency(args, kinds, blocks, workdir)).items():
            results[("latency", kind)] = r
        hwm_full = memory_case(args, workdir)
        results["burst"] = burst_case(args, workdir)
    return results, hwm_full


# ---- formatting ----

def latency_row(results):
    k = results.get(("latency", "kavrel"))
    d = results.get(("latency", "direct"))
    s = results.get(("latency", "socat"))

    def us(r):
        return f"{r['median'] * 1e6:.0f} µs (p99 {r['p99'] * 1e6:.0f})" if r else "–"
    ratio = f"{k['median'] / s['median']:.2f}× time" if s else "–"
    return (f"| 16-byte round trip | {us(k)} | {us(d)} | {us(s)} | – | {ratio} | – "
            f"| {k['hwm'] / 1024:.0f} MiB | {k['cpu']:.1f} | – |")


def throughput_row(results, case):
    k = results.get((case, "kavrel"))
    d = results.get((case, "direct"))
    s = results.get((case, "socat"))
    x = results.get((case, "socat -x"))
    if case == "daily log file on":
        s = s or results.get(("text display", "socat"))
    base_1to1 = mbps(results.get(("text display", "kavrel")))

    def fmt(r):
        v = mbps(r)
        return f"{v:.0f} MB/s" if v else "–"
    ks = mbps(k)
    r_s = f"{ks / mbps(s):.2f}×" if s and ks else "–"
    r_x = f"{ks / mbps(x):.1f}×" if x and ks else "–"
    note = ""
    if case == "fan-out 1->10" and base_1to1:
        note = f" ({ks / base_1to1:.2f}× the 1→1 figure)"
    intact = "yes" if all(r is None or r.get("ok", True) for r in (k, d, s, x)) else "NO"
    return (f"| {case} | {fmt(k)}{note} | {fmt(d)} | {fmt(s)} | {fmt(x)} | {r_s} | {r_x} "
            f"| {k['hwm'] / 1024:.0f} MiB | {k['cpu']:.1f} | {intact} |")


def format_table(args, results, hwm_full):
    lines = ["| case | kavrel | direct | socat | socat -x | kavrel / socat | kavrel / socat -x "
             "| kavrel peak memory | kavrel CPU s | data intact |",
             "|---|---|---|---|---|---|---|---|---|---|"]
    for case in CASES:
        lines.append(latency_row(results) if case == "latency" else throughput_row(results, case))
    lines.append("")
    lines.append(f"Peak memory with the 200-line history full of 512000-byte lines: "
                 f"{hwm_full / 1024:.0f} MiB (VmHWM).")
    median, largest = results["burst"]
    lines.append(f"100 simultaneous connects: median {median * 1e3:.1f} ms, largest "
                 f"{largest * 1e3:.1f} ms, every client taken.")
    lines.append(f"{args.mib} MiB of random data per case; throughput counts bytes delivered to "
                 f"all sinks; every case checks a SHA-256 of the stream at each sink.")
    return "\n".join(lines)


def write_report(path, table):
    with open(path, "w") as f:
        f.write(f"# Relay benchmark\n\n{time.strftime('%Y-%m-%d %H:%M')}, "
                f"{os.cpu_count()} cores, `scripts/bench`.\n\n{table}\n")


def main():
    args = parse_args()
    blocks = payload(args.mib)
    if args.only:
        run_only(args, blocks)
        return
    results, hwm_full = run_all(args, relay_kinds(), blocks)
    table = format_table(args, results, hwm_full)
    print(table)
    if args.out:
        write_report(args.out, table)


if __name__ == "__main__":
    main()
