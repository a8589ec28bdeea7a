#!/usr/bin/env python3
"""Measures the relay as users run it: the real kavrel binary, source -> relay -> sink.

Every case sends random data, checks its CRC-32 at the sink, and is compared with a direct
loopback connection and with socat (plain, and dumping with -x) when socat is installed;
redis-benchmark runs against a redis-server of its own through kavrel (also with the daily
file and with the capture file on), kavreld (standard output to a file) and socat, and curl
downloads a large file through pair mode, plain and over HTTPS with the relay (or socat's
OPENSSL-LISTEN) ending TLS. Everything runs on the machine as it is and again
with one core held by a busy loop.
Usage: bench/relay_bench.py --kavrel build/src/app/kavrel [--repeats 5] [--out FILE.md]
       bench/relay_bench.py --kavrel ... --only redis-set[:socat] [--wrap "perf record -g"]
"""

import argparse
import contextlib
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
import zlib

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
        self.crc = 0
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
                self.crc = zlib.crc32(view[:n], self.crc)
                self.got += n
        except OSError:
            pass
        self.last = time.perf_counter()


# More than the 200-line history holds of 100 KiB blocks (two lines per block).
WARM_UP_BYTES = 16 * 1024 * 1024


def warm_up(src, sinks):
    """Relays data before the clock starts, so that the figure is the relay's steady state,
    as the round trips' warm-up makes it for latency: a freshly started kavrel first grows
    its heap page by page while the history fills (about 10 MB), and draws its log list
    for the first time. A relay that runs for days pays that once."""
    chunk = bytes(range(256)) * 4096
    readers = [Sink(s, WARM_UP_BYTES) for s in sinks]
    for r in readers:
        r.start()
    for _ in range(WARM_UP_BYTES // len(chunk)):
        src.sendall(chunk)
    for r in readers:
        r.join(60)
    if any(r.got != WARM_UP_BYTES for r in readers):
        raise OSError("a sink did not get the whole warm-up")
    time.sleep(0.1)  # past the list's next redraw


def throughput(src, sinks, blocks):
    """Sends `blocks` from src; returns (seconds, ok) once every sink has all of it."""
    warm_up(src, sinks)
    expected = sum(len(b) for b in blocks)
    want = 0
    for b in blocks:
        want = zlib.crc32(b, want)
    readers = [Sink(s, expected) for s in sinks]
    for r in readers:
        r.start()
    start = time.perf_counter()
    for b in blocks:
        src.sendall(b)
    for r in readers:
        r.join(300)
    end = max(r.last or time.perf_counter() for r in readers)
    ok = all(r.got == expected and r.crc == want for r in readers)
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


def read_stat(pid):
    """The fields of /proc/PID/stat after the command name, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None


def cpu_seconds(pid, reaped_children=False):
    """User + system time of a process (all its threads); with `reaped_children`, also
    that of the children it has waited for, which is where socat's forked relays end up."""
    fields = read_stat(pid)
    if fields is None:
        return None
    ticks = sum(int(fields[i]) for i in ((11, 12, 13, 14) if reaped_children else (11, 12)))
    return ticks / os.sysconf("SC_CLK_TCK")


def live_children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return f.read().split()
    except OSError:
        return []


def proc_stats(pid):
    hwm_kib = None
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    hwm_kib = int(line.split()[1])
    except OSError:
        pass
    return hwm_kib, cpu_seconds(pid)


def is_kavrel(kind):
    """The window (kavrel) or the service (kavreld): our relay, as against socat."""
    return kind in ("kavrel", "kavreld")


class Relay:
    """One relay process between port p1 (where the source connects) and the sinks."""

    def __init__(self, kind, args, workdir, name="bench"):
        self.kind, self.args, self.name = kind, args, name
        # Each kavrel gets a folder of its own for its settings and daily files.
        self.workdir = os.path.join(workdir, name)
        os.makedirs(self.workdir, exist_ok=True)
        self.proc = None

    def start(self, p1, p2, ch2_server=False, hex_display=0, daily=0, stderr_file=None,
              fork=False, capture=0, pair=False, tls=None):
        if is_kavrel(self.kind):
            ini = os.path.join(self.workdir, f"Kavrel{self.name}.ini")
            with open(ini, "w", newline="\r\n") as f:
                f.write("[POS]\nXPOS=0\nYPOS=0\nWIDTH=0\nHEIGHT=0\n")
                f.write(f"[TCPIP1]\nPORT={p1}\nSRV_CLI=SRV\nIP=\n")
                if tls:
                    f.write(f"TLS=1\nCERT={tls[0]}\nKEY={tls[1]}\n")
                mode = "SRV" if ch2_server else "CLI"
                ip = "" if ch2_server else "127.0.0.1"
                f.write(f"[TCPIP2]\nPORT={p2}\nSRV_CLI={mode}\nIP={ip}\n")
                f.write("[START]\nCONECT=1\nICON=0\n")
                f.write(f"[DATA]\nLISTSAVE={daily}\nDSPHEX={hex_display}\nPCAP={capture}\n")
                f.write("[SETTING]\nDISABLE=0\n")
                f.write(f"[RELAY]\nPAIR={1 if pair else 0}\n")
            env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
            if self.args.xvfb:
                env = dict(os.environ, QT_QPA_PLATFORM="xcb", DISPLAY=self.args.display)
            wrap = self.args.wrap.split() if self.args.wrap else []
            # The service's standard output goes to a file, as a user would keep it.
            program = self.args.kavreld if self.kind == "kavreld" else self.args.kavrel
            out = subprocess.DEVNULL
            if self.kind == "kavreld":
                out = open(os.path.join(self.workdir, "stdout.txt"), "wb")
            self.proc = subprocess.Popen(wrap + [program, self.name], cwd=self.workdir,
                                         env=env, stdout=out, stderr=subprocess.DEVNULL)
            if out is not subprocess.DEVNULL:
                out.close()
        else:
            cmd = ["socat", "-b", "65536"]
            if self.kind == "socat -x":
                cmd = ["stdbuf", "-e", "1M"] + cmd + ["-x"]
            listen = f"TCP-LISTEN:{p1},{'fork,' if fork else ''}reuseaddr,bind=127.0.0.1"
            if tls:
                listen = (f"OPENSSL-LISTEN:{p1},{'fork,' if fork else ''}reuseaddr,"
                          f"bind=127.0.0.1,cert={tls[0]},key={tls[1]},verify=0")
            cmd += [listen, f"TCP:127.0.0.1:{p2}"]
            self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL,
                                         stderr=stderr_file or subprocess.DEVNULL)

    def show_status(self):
        """With --status-window, opens kavrel's 通信状況 window through its context menu,
        as a user would, once the relay runs."""
        if self.kind != "kavrel" or not self.args.status_window:
            return
        env = dict(os.environ, DISPLAY=self.args.display)

        def xdotool(*words):
            return subprocess.run(["xdotool", *words], env=env, capture_output=True, text=True,
                                  timeout=20).stdout.split()

        # Names are matched as regular expressions.
        window = xdotool("search", "--sync", "--name", f"中継機\\({self.name}\\)$")[0]
        xdotool("windowraise", window)
        xdotool("mousemove", "--window", window, "300", "15", "click", "3")
        time.sleep(0.5)
        # While the relay runs 1対1中継 is locked, so the first entry the keys reach is 通信状況.
        xdotool("key", "Down", "Return")
        xdotool("search", "--sync", "--name", f"^通信状況\\({self.name}\\)$")

    def cpu(self):
        """CPU seconds used so far, for deltas around a run. socat's are read once the
        forked relays of the finished run have been reaped, so they are all counted."""
        if is_kavrel(self.kind):
            return cpu_seconds(self.proc.pid)
        deadline = time.monotonic() + 5
        while live_children(self.proc.pid) and time.monotonic() < deadline:
            time.sleep(0.01)
        return cpu_seconds(self.proc.pid, reaped_children=True)

    def stop(self):
        stats = proc_stats(self.proc.pid)
        wrapped = is_kavrel(self.kind) and self.args.wrap
        children = live_children(self.proc.pid) if wrapped else []
        # A wrapped process (a profiler) gets the chance to write its data.
        self.proc.send_signal(signal.SIGINT if wrapped else signal.SIGKILL)
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)
        # Some wrappers (strace) let go of the program instead of ending it.
        for pid in children:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except OSError:
                pass
        return stats


# ---- the machine's conditions ----

CONDITIONS = {
    "quiet": "quiet machine",
    "busy": "one core held by a busy loop",
}


@contextlib.contextmanager
def machine_condition(name):
    """Runs the body on the machine as it is, or with one core held by a busy loop that
    lives exactly as long as the body."""
    hog = None
    if name == "busy":
        hog = subprocess.Popen([sys.executable, "-c", "while True: pass"])
        time.sleep(0.5)
    try:
        yield
    finally:
        if hog is not None:
            hog.kill()
            hog.wait(10)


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
    relay.show_status()
    return src, sinks


def connect_one_to_one(relay, kind, case, p1, p2, workdir):
    """Starts the relay towards one sink; returns (source, [sink], socat's dump file)."""
    dump = None
    lst = listener(p2)
    opts = dict(hex_display=1 if case == "hex display" else 0,
                daily=1 if case == "daily log file on" else 0,
                capture=1 if case == "capture on" else 0)
    if kind == "socat -x":
        dump = open(os.path.join(workdir, "socat-dump.txt"), "wb")
    if is_kavrel(kind):
        relay.start(p1, p2, **opts)
        sink, _ = lst.accept()
        src = connect_retry(p1)
        relay.show_status()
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


DOWNLOAD_KINDS = ["kavreld", "kavrel", "socat", "direct"]
DOWNLOAD_KIND_LABELS = {"kavreld": "kavreld pair mode, output to a file",
                        "kavrel": "kavrel pair mode", "socat": "socat (fork)",
                        "direct": "direct"}


class HttpServer:
    """A static file server of the benchmark's own on a free loopback port, serving one
    file of random data."""

    def __init__(self, workdir, mib):
        self.root = os.path.join(workdir, "www")
        os.makedirs(self.root, exist_ok=True)
        self.size = mib * 1024 * 1024
        path = os.path.join(self.root, "big.bin")
        if not os.path.exists(path):
            with open(path, "wb") as f:
                for _ in range(mib):
                    f.write(os.urandom(1024 * 1024))
        self.port = free_port()
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "http.server", str(self.port), "--bind", "127.0.0.1",
             "--directory", self.root], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        connect_retry(self.port).close()

    def stop(self):
        self.proc.kill()
        self.proc.wait(10)


def tls_certificate(workdir):
    """A self-signed certificate for localhost, made once: (certificate, key) paths."""
    cert, key = os.path.join(workdir, "tls-cert.pem"), os.path.join(workdir, "tls-key.pem")
    if not os.path.exists(cert):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                        "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                        "-keyout", key, "-out", cert], check=True, capture_output=True)
    return cert, key


def download_case(args, kind, server, workdir, tls=None):
    """curl downloads the server's file through the relay in pair mode (socat forking per
    client); with `tls` (certificate, key) the relay ends TLS and curl speaks HTTPS to it.
    Returns dict(seconds, bytes, ok, cpu)."""
    relay, port = None, server.port
    if kind != "direct":
        port = free_port()
        relay = Relay(kind, args, workdir, name=("tls" if tls else "pair") + kind.replace(" ", ""))
        if is_kavrel(kind):
            relay.start(port, server.port, pair=True, tls=tls)
        else:
            relay.start(port, server.port, fork=True, tls=tls)
        connect_retry(port).close()
        time.sleep(0.2)
    cpu0 = relay.cpu() if relay else None
    url = f"https://localhost:{port}/big.bin" if tls else f"http://127.0.0.1:{port}/big.bin"
    extra = ["--cacert", tls[0]] if tls else []
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{size_download} %{time_total}"]
                         + extra + [url], capture_output=True, text=True, timeout=300)
    cpu1 = relay.cpu() if relay else None
    if relay:
        relay.stop()
    size, _, seconds = out.stdout.partition(" ")
    ok = out.returncode == 0 and int(size or 0) == server.size
    return {"seconds": float(seconds or 0) or None, "bytes": server.size, "ok": ok,
            "cpu": cpu1 - cpu0 if None not in (cpu0, cpu1) else None}


def run_download(args, kinds, workdir, condition, tls=None):
    """Every run of the pair-mode download, by kind, taking turns; with `tls` through a
    channel that ends TLS (no direct run: the server speaks plain HTTP)."""
    runs = {}
    server = HttpServer(workdir, args.download_mib)
    name = "tls download" if tls else "pair download"
    try:
        for attempt in range(args.repeats):
            for kind in DOWNLOAD_KINDS:
                if kind not in kinds or (tls and kind == "direct"):
                    continue
                print(f"  [{condition}] {name} {attempt + 1}/{args.repeats} {kind} ...",
                      file=sys.stderr, flush=True)
                runs.setdefault(kind, []).append(
                    download_case(args, kind, server, workdir, tls=tls))
    finally:
        server.stop()
    return runs


def download_table(s, key="download", title="curl of a large file, pair mode"):
    lines = [f"| {title} | MB/s | ÷ socat | relay CPU s | every byte |",
             "|---|---|---|---|---|"]
    for kind in DOWNLOAD_KINDS:
        if (f"{key} ok", kind) not in s:
            continue
        ratio = "–" if kind in ("socat", "direct") else fig(s.get((f"{key} ratio", kind)), "×")
        ok = "yes" if s[(f"{key} ok", kind)] else "NO"
        label = DOWNLOAD_KIND_LABELS[kind]
        if key != "download" and kind == "socat":
            label = "socat OPENSSL-LISTEN (fork)"
        lines.append(f"| {label} | {fig(s.get((key, kind)))} "
                     f"| {ratio} | {fig(s.get((f'{key} cpu', kind)))} | {ok} |")
    return lines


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


# ---- redis ----

# The redis-benchmark workloads: name -> (test, pipelined requests). Each test runs on its
# own: redis-benchmark first fetches CONFIG on a connection of its own and closes it, then
# opens the one benchmark connection, so a hub relay never has two clients at once.
REDIS_TESTS = {
    "redis-set": ("set", 1),
    "redis-get": ("get", 1),
    "redis-set-p16": ("set", 16),
    "redis-get-p16": ("get", 16),
}
MIN_RUN_S = 2.0  # shortest redis-benchmark run through a relay that counts
REDIS_KINDS = ["kavrel", "kavrel daily", "kavrel capture", "kavreld", "socat", "direct"]
REDIS_KIND_LABELS = {"kavrel": "kavrel", "kavrel daily": "kavrel, daily file on",
                     "kavrel capture": "kavrel, capture on",
                     "kavreld": "kavreld, output to a file", "socat": "socat",
                     "direct": "direct"}


def redis_label(name):
    test, pipeline = REDIS_TESTS[name]
    return f"{test.upper()} -c 1" + (f" -P {pipeline}" if pipeline > 1 else "")


def redis_call(port, line, timeout=2.0):
    """Sends one inline command and returns the reply's text (simple or bulk)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.settimeout(timeout)
        s.sendall(line.encode() + b"\r\n")
        data = b""
        while b"\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                raise OSError("redis closed the connection")
            data += chunk
        head, rest = data.split(b"\r\n", 1)
        if head.startswith(b"$"):
            size = int(head[1:])
            while len(rest) < size + 2:
                chunk = s.recv(65536)
                if not chunk:
                    raise OSError("redis closed the connection")
                rest += chunk
            return rest[:size].decode()
        return head.decode()


def wait_for_pong(port, timeout=20.0):
    """Until a PING through `port` is answered: a relay is ready only once its way to redis
    is open, which for kavrel's client channel comes a moment after its listener."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            if redis_call(port, "PING", timeout=1.0) == "+PONG":
                return
        except OSError:
            pass
        if time.monotonic() > deadline:
            raise RuntimeError(f"no PONG through port {port}")
        time.sleep(0.05)


class RedisServer:
    """A redis-server of the benchmark's own on a free loopback port, storing nothing."""

    def __init__(self, workdir):
        self.port = free_port()
        self.proc = subprocess.Popen(
            ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--save", "",
             "--appendonly", "no", "--daemonize", "no", "--dir", workdir],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_pong(self.port)

    def info(self, section, key):
        """A number from INFO: e.g. ("commandstats", "cmdstat_set") gives its calls."""
        for line in redis_call(self.port, f"INFO {section}").splitlines():
            name, _, value = line.partition(":")
            if name == key:
                fields = dict(f.split("=", 1) for f in value.split(",")) if "=" in value else None
                return int(fields["calls"]) if fields else int(value)
        return 0

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)


def redis_benchmark(port, name, requests):
    """One redis-benchmark run; returns dict(rps, seconds) or rps None if it failed."""
    test, pipeline = REDIS_TESTS[name]
    cmd = ["redis-benchmark", "-h", "127.0.0.1", "-p", str(port), "-c", "1",
           "-n", str(requests), "-t", test, "--csv"]
    if pipeline > 1:
        cmd += ["-P", str(pipeline)]
    t0 = time.perf_counter()
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=120 + requests / 500)
    except subprocess.TimeoutExpired:
        return {"rps": None, "seconds": time.perf_counter() - t0, "error": "timed out"}
    seconds = time.perf_counter() - t0
    for line in out.stdout.splitlines():
        fields = [f.strip('"') for f in line.split(",")]
        if len(fields) > 1 and fields[0] == test.upper():
            return {"rps": float(fields[1]), "seconds": seconds}
    return {"rps": None, "seconds": seconds, "error": (out.stderr or out.stdout).strip()[-200:]}


def whole_pipelines(requests, pipeline):
    """A round count of requests in whole pipelines: redis-benchmark fills the last
    pipeline, so any other count sends more requests than asked for."""
    unit = 1000 * pipeline
    return max(unit, int(requests) // unit * unit)


def redis_requests(args, port):
    """Requests per run for each workload: a short run through `port` (socat's), scaled so
    that a run through socat lasts about --redis-seconds, and one through a slower relay
    longer still."""
    counts = {}
    for name, (_, pipeline) in REDIS_TESTS.items():
        if args.redis_requests:
            counts[name] = args.redis_requests * pipeline
            continue
        probe = redis_benchmark(port, name, 5000 * pipeline)
        if probe["rps"] is None:
            raise RuntimeError(f"redis-benchmark failed: {probe.get('error')}")
        counts[name] = whole_pipelines(probe["rps"] * args.redis_seconds, pipeline)
        print(f"  {name}: {counts[name]} requests per run", file=sys.stderr, flush=True)
    return counts


def start_redis_relays(args, workdir, redis, kinds):
    """The relays in front of one redis, started once and reused by every run: kavrel
    with channel 1 a server and channel 2 a client of redis, socat forking per client."""
    relays, ports = {}, {}
    for kind in kinds:
        if kind == "direct":
            relays[kind], ports[kind] = None, redis.port
            continue
        port = free_port()
        if kind.startswith("kavrel"):
            program = "kavreld" if kind == "kavreld" else "kavrel"
            relay = Relay(program, args, workdir, name="redis" + kind.replace(" ", ""))
            relay.start(port, redis.port, daily=1 if "daily" in kind else 0,
                        capture=1 if "capture" in kind else 0)
        else:
            relay = Relay("socat", args, workdir, name="socat")
            relay.start(port, redis.port, fork=True)
        relays[kind], ports[kind] = relay, port
        wait_for_pong(port)
        relay.show_status()
    return relays, ports


def redis_run(relay, port, redis, name, requests):
    """One run through one relay: requests per second, CPU time per request of the relay,
    how many connections redis saw, and whether every request reached redis."""
    test = REDIS_TESTS[name][0]
    calls0 = redis.info("commandstats", f"cmdstat_{test}")
    conns0 = redis.info("stats", "total_connections_received")
    cpu0 = relay.cpu() if relay else None
    r = redis_benchmark(port, name, requests)
    if relay:
        cpu1 = relay.cpu()
        r["cpu_per_request"] = (cpu1 - cpu0) / requests if None not in (cpu0, cpu1) else None
    # The query itself is one more connection.
    r["redis_connections"] = redis.info("stats", "total_connections_received") - conns0 - 1
    r["ok"] = r["rps"] is not None and \
        redis.info("commandstats", f"cmdstat_{test}") - calls0 == requests
    r["requests"] = requests
    return r


def have_redis():
    return all(shutil.which(p) for p in ("redis-server", "redis-benchmark"))


def redis_kinds(kinds):
    return [k for k in REDIS_KINDS if (k != "socat" or "socat" in kinds)
            and (k != "kavreld" or "kavreld" in kinds)]


def run_redis(args, kinds, workdir, state, condition):
    """Every run of every redis workload, by (workload, kind), the relays taking turns."""
    runs = {}
    redis = RedisServer(workdir)
    relays = {}
    try:
        relays, ports = start_redis_relays(args, workdir, redis, redis_kinds(kinds))
        if "redis_requests" not in state:
            state["redis_requests"] = redis_requests(args, ports.get("socat", redis.port))
        for name in REDIS_TESTS:
            for attempt in range(args.repeats):
                for kind in relays:
                    print(f"  [{condition}] {name:<14} {attempt + 1}/{args.repeats} {kind} ...",
                          file=sys.stderr, flush=True)
                    r = redis_run(relays[kind], ports[kind], redis, name,
                                  state["redis_requests"][name])
                    # The machine's speed drifts with the load on it: a relay's run that
                    # came out too short is measured again with more requests, which the
                    # later runs keep.
                    for _ in range(3):
                        if kind == "direct" or not r["rps"] or r["seconds"] >= MIN_RUN_S:
                            break
                        state["redis_requests"][name] = whole_pipelines(
                            state["redis_requests"][name] * MIN_RUN_S * 1.25 / r["seconds"],
                            REDIS_TESTS[name][1]) + 1000 * REDIS_TESTS[name][1]
                        state["redis_longer"] = True
                        print(f"  [{condition}] {name:<14} {kind}: {r['seconds']:.1f} s, again "
                              f"with {state['redis_requests'][name]} requests",
                              file=sys.stderr, flush=True)
                        r = redis_run(relays[kind], ports[kind], redis, name,
                                      state["redis_requests"][name])
                    runs.setdefault((name, kind), []).append(r)
    finally:
        for relay in relays.values():
            if relay:
                relay.stop()
        redis.stop()
    return runs


def parse_args():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kavrel", required=True)
    ap.add_argument("--kavreld", default=None,
                    help="the service program (default: kavreld beside kavrel)")
    ap.add_argument("--download-mib", type=int, default=512,
                    help="MiB of the file downloaded through pair mode")
    ap.add_argument("--mib", type=int, default=256, help="MiB of data per throughput run")
    ap.add_argument("--rounds", type=int, default=5000, help="round trips per latency run")
    ap.add_argument("--repeats", type=int, default=5, help="runs per figure, relays taking turns")
    ap.add_argument("--conditions", default=None,
                    help="comma-separated: quiet,busy (default both; quiet alone with --only)")
    ap.add_argument("--redis-seconds", type=float, default=3.0,
                    help="aimed length of a redis-benchmark run through socat")
    ap.add_argument("--redis-requests", type=int, default=0,
                    help="fixed requests per redis run (times the pipeline) instead of scaling")
    ap.add_argument("--out", default=None)
    ap.add_argument("--only", default=None,
                    help="run one case as CASE[:KIND], kavrel by default (for profiling); "
                         "CASE is one of: " + ", ".join(ONLY_CASES))
    ap.add_argument("--wrap", default="", help="command prefix for kavrel, e.g. 'perf record -g'")
    ap.add_argument("--xvfb", action="store_true",
                    help="run kavrel on a virtual display (Xvfb) instead of off screen")
    ap.add_argument("--status-window", action="store_true",
                    help="with --xvfb implied, open kavrel's 通信状況 window once it relays; "
                         "compare with --xvfb alone")
    args = ap.parse_args()
    args.kavrel = os.path.abspath(args.kavrel)
    args.kavreld = os.path.abspath(args.kavreld or
                                   os.path.join(os.path.dirname(args.kavrel), "kavreld"))
    args.xvfb = args.xvfb or args.status_window
    default = "quiet" if args.only else "quiet,busy"
    args.conditions = (args.conditions or default).split(",")
    for c in args.conditions:
        if c not in CONDITIONS:
            ap.error(f"unknown condition {c!r}")
    if args.repeats < 1:
        ap.error("--repeats must be at least 1")
    return args


THROUGHPUT_CASES = ["text display", "hex display", "daily log file on", "capture on",
                    "fan-out 1->10"]
CASES = THROUGHPUT_CASES + ["latency"]
ONLY_CASES = CASES + ["burst", "memory", "pair download", "tls download"] + list(REDIS_TESTS)


def relay_kinds(args=None):
    have_socat = shutil.which("socat") is not None and shutil.which("stdbuf") is not None
    have_kavreld = args is not None and os.access(args.kavreld, os.X_OK)
    return (["kavrel", "direct"] + (["socat", "socat -x"] if have_socat else [])
            + (["kavreld"] if have_kavreld else []))


def mbps(r):
    return r["bytes"] / r["seconds"] / 1e6 if r and r.get("seconds") else None


# ---- running ----

def run_only(args, blocks):
    """One case of one kind, printed raw (for profiling)."""
    case, _, kind = args.only.partition(":")
    kind = kind or "kavrel"
    if case not in ONLY_CASES:
        sys.exit(f"unknown case {case!r}; one of: {', '.join(ONLY_CASES)}")
    with tempfile.TemporaryDirectory(prefix="kavrel-bench-") as workdir, \
            machine_condition(args.conditions[0]):
        if case == "burst":
            print(burst_case(args, workdir))
        elif case in ("pair download", "tls download"):
            server = HttpServer(workdir, args.download_mib)
            tls = tls_certificate(workdir) if case == "tls download" else None
            try:
                r = download_case(args, kind, server, workdir, tls=tls)
            finally:
                server.stop()
            print(r, "MB/s:", mbps(r))
        elif case == "memory":
            print(memory_case(args, workdir) / 1024, "MiB")
        elif case in REDIS_TESTS:
            if kind not in REDIS_KINDS:
                sys.exit(f"unknown kind {kind!r}; one of: {', '.join(REDIS_KINDS)}")
            redis = RedisServer(workdir)
            relays = {}
            try:
                relays, ports = start_redis_relays(args, workdir, redis, [kind])
                requests = redis_requests(args, ports[kind])[case]
                print(redis_run(relays[kind], ports[kind], redis, case, requests))
            finally:
                for relay in relays.values():
                    if relay:
                        relay.stop()
                redis.stop()
        else:
            r = run_case(args, kind, case, case_blocks(case, blocks), workdir)
            print(r, "MB/s:", r["bytes"] / r["seconds"] / 1e6 if "seconds" in r else "")


def throughput_kinds(case, kinds):
    """The kinds measured in a throughput case: fan-out needs kavrel's channels, and
    socat's dump is compared only with the daily log file."""
    return [kind for kind in kinds
            if not (case == "fan-out 1->10" and kind != "kavrel")
            and not (kind == "socat -x" and case != "daily log file on")
            and not (kind == "kavreld" and case != "text display")
            and not (case == "capture on" and kind != "kavrel")]


# The cases that write every byte to a file move less: the day file grows by about three
# bytes of text per byte relayed, and gigabytes of it would measure the disk's writeback
# instead of the relay.
LOGGING_CASES = ("daily log file on", "capture on")
LOGGING_MIB = 64


def case_blocks(case, blocks):
    return blocks[:LOGGING_MIB] if case in LOGGING_CASES else blocks


def run_throughput(args, case, kinds, blocks, workdir, condition):
    """Every run of one throughput case, by kind. The relays take turns, so a passing
    disturbance of the small, shared machine hits them alike."""
    runs = {}
    for attempt in range(args.repeats):
        for kind in throughput_kinds(case, kinds):
            print(f"  [{condition}] {case:<20} {attempt + 1}/{args.repeats} {kind} ...",
                  file=sys.stderr, flush=True)
            runs.setdefault(kind, []).append(run_case(args, kind, case, blocks, workdir))
    return runs


def run_latency(args, kinds, blocks, workdir, condition):
    """Every run of the round-trip case, by kind, taking turns as above."""
    runs = {kind: [] for kind in kinds if kind != "socat -x"}
    for attempt in range(args.repeats):
        for kind in runs:
            print(f"  [{condition}] latency {attempt + 1}/{args.repeats}  {kind} ...",
                  file=sys.stderr, flush=True)
            runs[kind].append(run_case(args, kind, "latency", blocks, workdir))
    return runs


def run_condition(args, kinds, blocks, state, condition):
    """Every case once per repetition under one condition of the machine."""
    runs = {"throughput": {}, "redis": {}, "memory": [], "burst": []}
    started = time.monotonic()
    runs["load before"] = os.getloadavg()[0]
    with tempfile.TemporaryDirectory(prefix="kavrel-bench-") as workdir, \
            machine_condition(condition):
        for case in THROUGHPUT_CASES:
            runs["throughput"][case] = run_throughput(args, case, kinds, case_blocks(case, blocks),
                                                      workdir, condition)
        runs["latency"] = run_latency(args, kinds, blocks, workdir, condition)
        if have_redis():
            runs["redis"] = run_redis(args, kinds, workdir, state, condition)
        if shutil.which("curl"):
            runs["download"] = run_download(args, kinds, workdir, condition)
            if shutil.which("openssl"):
                runs["tls download"] = run_download(args, kinds, workdir, condition,
                                                    tls=tls_certificate(workdir))
        for attempt in range(args.repeats):
            print(f"  [{condition}] memory and burst {attempt + 1}/{args.repeats} ...",
                  file=sys.stderr, flush=True)
            runs["memory"].append(memory_case(args, workdir))
            runs["burst"].append(burst_case(args, workdir))
        runs["load during"] = os.getloadavg()[0]
    runs["minutes"] = (time.monotonic() - started) / 60
    return runs


# ---- aggregating ----

def spread(values):
    """(median, smallest, largest) of the values there are, or None."""
    vs = sorted(v for v in values if v is not None)
    return (statistics.median(vs), vs[0], vs[-1]) if vs else None


def paired(a_runs, b_runs, key):
    """a / b run by run: runs of the same repetition went one after the other."""
    out = []
    for a, b in zip(a_runs or [], b_runs or []):
        ka, kb = (key(a) if a else None), (key(b) if b else None)
        if ka is not None and kb:
            out.append(ka / kb)
    return out


def summarise(runs):
    """The figures of one condition: {key: (median, min, max)} plus a few flags."""
    s = {}
    tp = runs["throughput"]
    for case, by_kind in tp.items():
        for kind, rs in by_kind.items():
            s[("tp", case, kind)] = spread(mbps(r) for r in rs)
        kav = by_kind.get("kavrel", [])
        s[("tp ok", case)] = all(r["ok"] for rs in by_kind.values() for r in rs)
        s[("tp hwm", case)] = spread(r["hwm"] / 1024 if r["hwm"] else None for r in kav)
        s[("tp cpu", case)] = spread(r["cpu"] for r in kav)
        ref = "socat -x" if case == "daily log file on" else "socat"
        s[("tp ratio", case)] = spread(paired(kav, by_kind.get(ref), mbps))
        s[("tp ratio socat", case)] = spread(paired(kav, by_kind.get("socat"), mbps))
    if "fan-out 1->10" in tp and "text display" in tp:
        s[("tp ratio", "fan-out 1->10")] = spread(paired(
            tp["fan-out 1->10"].get("kavrel"), tp["text display"].get("kavrel"), mbps))
    lat = runs.get("latency", {})
    for kind, rs in lat.items():
        for q in ("median", "p99"):
            s[("lat", kind, q)] = spread(r[q] * 1e6 for r in rs)
    for q in ("median", "p99"):
        s[("lat ratio", q)] = spread(paired(lat.get("kavrel"), lat.get("socat"),
                                            lambda r, q=q: r[q]))
    for (name, kind), rs in runs["redis"].items():
        s[("redis", name, kind, "rps")] = spread(r["rps"] for r in rs)
        s[("redis", name, kind, "cpu")] = spread(
            r["cpu_per_request"] * 1e6 if r.get("cpu_per_request") is not None else None
            for r in rs)
        s[("redis", name, kind, "seconds")] = spread(r["seconds"] for r in rs)
        s[("redis", name, kind, "conns")] = spread(r["redis_connections"] for r in rs)
        s[("redis ok", name, kind)] = all(r["ok"] for r in rs)
        socat = runs["redis"].get((name, "socat"))
        s[("redis ratio", name, kind, "rps")] = spread(paired(rs, socat, lambda r: r["rps"]))
        s[("redis ratio", name, kind, "cpu")] = spread(
            paired(rs, socat, lambda r: r.get("cpu_per_request")))
    for name in REDIS_TESTS:
        s[("redis capture cost", name)] = spread(paired(
            runs["redis"].get((name, "kavrel capture")), runs["redis"].get((name, "kavrel")),
            lambda r: r.get("cpu_per_request")))
    for key in ("download", "tls download"):
        download = runs.get(key, {})
        for kind, rs in download.items():
            s[(key, kind)] = spread(mbps(r) for r in rs)
            s[(f"{key} cpu", kind)] = spread(r["cpu"] for r in rs)
            s[(f"{key} ok", kind)] = all(r["ok"] for r in rs)
            s[(f"{key} ratio", kind)] = spread(paired(rs, download.get("socat"), mbps))
    s[("memory",)] = spread(kib * 1024 / 1e6 for kib in runs["memory"])
    s[("burst", "median")] = spread(m * 1e3 for m, _ in runs["burst"])
    s[("burst", "largest")] = spread(x * 1e3 for _, x in runs["burst"])
    return s


def goals():
    """(what, summary key, 'min' or 'max', bound, unit) for every goal of the benchmark."""
    g = []
    for name in REDIS_TESTS:
        label = redis_label(name)
        # The relay without the day file, in the window and as the service.
        for kind, who in (("kavrel", "kavrel"), ("kavreld", "kavreld, output to a file")):
            g.append((f"{label}, {who}: requests/s ≥ 1.05× socat",
                      ("redis ratio", name, kind, "rps"), "min", 1.05, "×"))
            g.append((f"{label}, {who}: CPU per request ≤ 0.85× socat's",
                      ("redis ratio", name, kind, "cpu"), "max", 0.85, "×"))
        g.append((f"{label}, daily file on: requests/s ≥ 1.0× socat",
                  ("redis ratio", name, "kavrel daily", "rps"), "min", 1.0, "×"))
        g.append((f"{label}, daily file on: CPU per request ≤ socat's",
                  ("redis ratio", name, "kavrel daily", "cpu"), "max", 1.0, "×"))
        g.append((f"{label}, capture on: CPU per request ≤ 1.5× the daily file off",
                  ("redis capture cost", name), "max", 1.5, "×"))
    g += [
        ("16-byte round trip: median ≤ socat's", ("lat ratio", "median"), "max", 1.0, "×"),
        ("16-byte round trip: p99 ≤ 1.5× socat's", ("lat ratio", "p99"), "max", 1.5, "×"),
        ("text display 1→1 ≥ 0.8× socat -b 65536", ("tp ratio", "text display"), "min", 0.8,
         "×"),
        ("hex display ≥ 0.5× socat -b 65536", ("tp ratio", "hex display"), "min", 0.5, "×"),
        ("daily file on ≥ 30× buffered socat -x", ("tp ratio", "daily log file on"), "min", 30,
         "×"),
        ("fan-out 1→10 ≥ 1.5× the 1→1 figure", ("tp ratio", "fan-out 1->10"), "min", 1.5, "×"),
        ("curl through pair mode, kavreld: ≥ 0.8× socat", ("download ratio", "kavreld"), "min",
         0.8, "×"),
        ("curl over HTTPS, TLS ended by kavrel: ≥ 1.0× socat",
         ("tls download ratio", "kavrel"), "min", 1.0, "×"),
        ("curl over HTTPS, TLS ended by kavreld: ≥ 1.0× socat",
         ("tls download ratio", "kavreld"), "min", 1.0, "×"),
        ("100 simultaneous connects: largest < 50 ms", ("burst", "largest"), "under", 50, " ms"),
        ("peak memory, history full < 150 MB", ("memory",), "under", 150, " MB"),
    ]
    return g


def goal_met(f, how, bound):
    """None without a figure; else whether the median is at least ("min"), at most ("max")
    or strictly under ("under") the bound."""
    if f is None:
        return None
    return {"min": f[0] >= bound, "max": f[0] <= bound, "under": f[0] < bound}[how]


# ---- formatting ----

def num(v):
    """A figure with the precision its size deserves."""
    a = abs(v)
    if a >= 100:
        return f"{v:.0f}"
    if a >= 10:
        return f"{v:.1f}"
    return f"{v:.2f}"


def fig(f, unit=""):
    """median (min–max) unit, or – when there is no figure."""
    if f is None:
        return "–"
    med, lo, hi = f
    return f"{num(med)}{unit} ({num(lo)}–{num(hi)})"


def throughput_table(s):
    lines = ["| case | kavrel MB/s | direct MB/s | socat MB/s | socat -x MB/s "
             "| kavrel ÷ reference | kavrel peak memory MiB | kavrel CPU s | data intact |",
             "|---|---|---|---|---|---|---|---|---|"]
    refs = {"text display": "socat", "hex display": "socat",
            "daily log file on": "socat -x", "fan-out 1->10": "kavrel 1→1"}
    for case in THROUGHPUT_CASES:
        if ("tp ok", case) not in s:
            continue
        cells = [fig(s.get(("tp", case, k))) for k in ("kavrel", "direct", "socat", "socat -x")]
        ratio = s.get(("tp ratio", case))
        ref = f"{fig(ratio, '×')} {refs[case]}" if ratio else "–"
        if case == "daily log file on" and s.get(("tp ratio socat", case)):
            ref += f"; {fig(s[('tp ratio socat', case)], '×')} socat"
        intact = "yes" if s[("tp ok", case)] else "NO"
        lines.append(f"| {case.replace('->', '→')} | " + " | ".join(cells) +
                     f" | {ref} | {fig(s[('tp hwm', case)])} | {fig(s[('tp cpu', case)])} "
                     f"| {intact} |")
    return lines


def latency_table(s):
    lines = ["| 16-byte round trip | kavrel µs | direct µs | socat µs | kavrel ÷ socat |",
             "|---|---|---|---|---|"]
    for q in ("median", "p99"):
        cells = [fig(s.get(("lat", k, q))) for k in ("kavrel", "direct", "socat")]
        lines.append(f"| {q} | " + " | ".join(cells) + f" | {fig(s.get(('lat ratio', q)), '×')} |")
    return lines


def redis_table(s):
    lines = ["| redis-benchmark | relay | requests/s | ÷ socat | CPU µs per request "
             "| ÷ socat's CPU | run length s | every request reached redis |",
             "|---|---|---|---|---|---|---|---|"]
    for name in REDIS_TESTS:
        for kind in REDIS_KINDS:
            if ("redis ok", name, kind) not in s:
                continue
            ratio = "–" if kind in ("socat", "direct") else \
                fig(s.get(("redis ratio", name, kind, "rps")), "×")
            cpu_ratio = "–" if kind in ("socat", "direct") else \
                fig(s.get(("redis ratio", name, kind, "cpu")), "×")
            ok = "yes" if s[("redis ok", name, kind)] else "NO"
            lines.append(f"| {redis_label(name)} | {REDIS_KIND_LABELS[kind]} "
                         f"| {fig(s.get(('redis', name, kind, 'rps')))} | {ratio} "
                         f"| {fig(s.get(('redis', name, kind, 'cpu')))} | {cpu_ratio} "
                         f"| {fig(s.get(('redis', name, kind, 'seconds')))} | {ok} |")
    return lines


def condition_section(name, runs, s):
    lines = [f"## {CONDITIONS[name].capitalize()}", "",
             f"Load average (1 min) {runs['load before']:.1f} before, "
             f"{runs['load during']:.1f} at the end; {runs['minutes']:.1f} minutes.", ""]
    lines += throughput_table(s) + [""] + latency_table(s) + [""]
    if runs["redis"]:
        lines += redis_table(s) + [""]
    if runs.get("download"):
        lines += download_table(s) + [""]
    if runs.get("tls download"):
        lines += download_table(s, "tls download",
                                "curl of a large file over HTTPS, TLS ended by the relay") + [""]
    lines.append(f"Peak memory with the 200-line history full of 512000-byte lines: "
                 f"{fig(s[('memory',)], ' MB')} (VmHWM).  ")
    lines.append(f"100 simultaneous connects: median {fig(s[('burst', 'median')], ' ms')}, "
                 f"largest {fig(s[('burst', 'largest')], ' ms')}; every client taken.")
    return lines


def goals_table(conditions, summaries):
    head = " | ".join(CONDITIONS[c] for c in conditions)
    lines = [f"| goal | {head} |", "|---" * (len(conditions) + 1) + "|"]
    for what, key, how, bound, unit in goals():
        if all(key not in summaries[c] for c in conditions):
            continue
        cells = []
        for c in conditions:
            f = summaries[c].get(key)
            met = goal_met(f, how, bound)
            verdict = "–" if met is None else "met" if met else "**not met**"
            cells.append(f"{fig(f, unit)} {verdict}")
        lines.append(f"| {what} | " + " | ".join(cells) + " |")
    return lines


def notes(args, state, all_runs):
    lines = ["## Notes", "",
             f"- Every figure is the median of {args.repeats} runs, shown as median (smallest–"
             f"largest). Ratios are taken run by run between relays measured one after the "
             f"other in the same repetition, then their median is shown; a goal counts as "
             f"met when that median meets it.",
             "- Conditions: the machine as it is (other work on it shows in the load "
             "average), and the same with `python3 -c 'while True: pass'` started by the "
             "benchmark before the first case and killed after the last.",
             *([f"- kavrel ran on a virtual display (Xvfb)"
                f"{' with its 通信状況 window open' if args.status_window else ''}."]
               if args.xvfb else []),
             f"- Throughput: {args.mib} MiB of random data per run ({LOGGING_MIB} MiB with the "
             f"daily file or the capture on, whose files would otherwise measure the disk), "
             f"timed after "
             f"{WARM_UP_BYTES // (1024 * 1024)} MiB relayed untimed (the relay's steady "
             f"state: its heap grown and its history full), checked by byte count and CRC-32 at "
             f"each sink (a check cheap enough that ten sinks leave the 2 cores to the "
             f"relays: SHA-256 at every sink took about as much CPU as the relay's copies); "
             f"fan-out counts bytes delivered to all 10 sinks and is compared with "
             f"kavrel's text display 1→1 run of the same repetition. Round trips: "
             f"{args.rounds} per run after 50 to warm up."]
    if state.get("redis_requests"):
        counts = ", ".join(f"{redis_label(n)} {c}" for n, c in state["redis_requests"].items())
        lines.append(
            f"- redis-benchmark: requests per run (the last used) {counts} (a short run through socat scaled "
            f"to {args.redis_seconds:g} s in the first condition"
            f"{'; raised where a run through a relay came out under 2 s and that run measured again' if state.get('redis_longer') else ''}); `-t set` and `-t get` run separately against one "
            f"redis-server the benchmark starts with `--save '' --appendonly no`. kavrel has "
            f"channel 1 a server and channel 2 a client of redis, list and history on, "
            f"daily file off and on (two processes). socat is `socat -b 65536 TCP-LISTEN:p,"
            f"fork,reuseaddr,bind=127.0.0.1 TCP:127.0.0.1:redis`. CPU per request is the "
            f"change of the relay's utime+stime around a run (for socat with its reaped "
            f"children) divided by the requests.")
        conns = {}
        for runs in all_runs.values():
            for (name, kind), rs in runs["redis"].items():
                conns.setdefault(kind, set()).update(r["redis_connections"] for r in rs)
        if conns:
            seen = ", ".join(f"{REDIS_KIND_LABELS[k]} {'/'.join(map(str, sorted(v)))}"
                             for k, v in conns.items())
            lines.append(
                f"- Connections redis received per run: {seen}. redis-benchmark opens one "
                f"connection for CONFIG GET save/appendonly and closes it before it opens its "
                f"benchmark connection; through kavrel both are channel-1 clients one after "
                f"the other, and both reach redis over kavrel's one channel-2 connection.")
        shortest = {}
        for runs in all_runs.values():
            for (name, kind), rs in runs["redis"].items():
                for r in rs:
                    label = "direct" if kind == "direct" else "through a relay"
                    shortest[label] = min(shortest.get(label, (1e9,)), (r["seconds"], name, kind))
        lines.append("- Shortest redis-benchmark run: " + "; ".join(
            f"{label} {sec:.1f} s ({redis_label(name)}, {REDIS_KIND_LABELS[kind]})"
            for label, (sec, name, kind) in sorted(shortest.items(), reverse=True)) + ".")
    total = sum(r["minutes"] for r in all_runs.values())
    lines.append(f"- The whole run took {total:.0f} minutes.")
    lines.append("- The 100 connects are timed by each client up to its connection's "
                 "establishment, which the kernel completes in the listen backlog; the relay "
                 "then has to take every one (a byte sent on channel 2 reaches all 100).")
    return lines


CHANGES_HEADING = "## What each change bought"


def kept_changes(path):
    """The hand-written section on what each change bought, carried over from the last
    report so that a new run does not lose it."""
    try:
        with open(path) as f:
            text = f.read()
    except OSError:
        return None
    at = text.find(CHANGES_HEADING)
    if at < 0:
        return None
    section = text[at:]
    nxt = section.find("\n## ", len(CHANGES_HEADING))
    return (section if nxt < 0 else section[:nxt]).rstrip()


def format_report(args, state, all_runs, summaries, previous_changes):
    conditions = list(all_runs)
    lines = ["# Relay benchmark", "",
             f"{time.strftime('%Y-%m-%d %H:%M')}, {os.cpu_count()} cores, `scripts/bench`.", "",
             "## Goals", ""]
    lines += goals_table(conditions, summaries) + [""]
    for c in conditions:
        lines += condition_section(c, all_runs[c], summaries[c]) + [""]
    lines += notes(args, state, all_runs) + [""]
    lines.append(previous_changes or
                 f"{CHANGES_HEADING}\n\n(Measured effect of each optimisation, before → after.)")
    return "\n".join(lines) + "\n"


@contextlib.contextmanager
def virtual_display(args):
    """With --xvfb, an Xvfb of the benchmark's own for the windows."""
    if not args.xvfb:
        yield
        return
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0",
                             "1600x1000x24"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        args.display = ":" + xvfb.stdout.readline().decode().strip()
        yield
    finally:
        xvfb.terminate()
        xvfb.wait(10)


def main():
    args = parse_args()
    with virtual_display(args):
        run(args)


def run(args):
    blocks = payload(args.mib)
    if args.only:
        run_only(args, blocks)
        return
    kinds = relay_kinds(args)
    state, all_runs, summaries = {}, {}, {}
    for condition in args.conditions:
        all_runs[condition] = run_condition(args, kinds, blocks, state, condition)
        summaries[condition] = summarise(all_runs[condition])
    previous = kept_changes(args.out) if args.out else None
    report = format_report(args, state, all_runs, summaries, previous)
    print(report)
    if args.out:
        with open(args.out, "w") as f:
            f.write(report)


if __name__ == "__main__":
    main()
