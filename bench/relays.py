"""The relays under measurement and their processes: kavrel and kavreld as users run them,
socat, haproxy, the servers they lead to (HTTP, lighttpd, redis-server), and the load that
holds one core."""

import contextlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import time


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


# haproxy's configuration: one thread, `mode tcp`, the ports from the environment.
HAPROXY_CONFIG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "haproxy.cfg")


def is_kavrel(kind):
    """The window (kavrel) or the service (kavreld): our relay, as against socat."""
    return kind in ("kavrel", "kavreld")


def stop_process(proc):
    """Ends a server the benchmark started: politely first, then for good."""
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(10)


class Relay:
    """One relay process between port p1 (where the source connects) and the sinks."""

    def __init__(self, kind, args, workdir, name="bench"):
        self.kind, self.args, self.name = kind, args, name
        # Each kavrel gets a folder of its own for its settings and daily files.
        self.workdir = os.path.join(workdir, name)
        os.makedirs(self.workdir, exist_ok=True)
        self.proc = None

    def start(self, p1, p2, ch2_server=False, hex_display=0, daily=0, stderr_file=None,
              fork=False, capture=0, pair=False, tls=None, extra=None):
        # `extra`: more keys of kavrel's settings by section, e.g. {"TCPIP1": ["FRAME=<LF>"]}.
        extra = extra or {}

        def more(section):
            return "".join(f"{line}\n" for line in extra.get(section, []))

        if is_kavrel(self.kind):
            ini = os.path.join(self.workdir, f"Kavrel{self.name}.ini")
            with open(ini, "w", newline="\r\n") as f:
                f.write("[POS]\nXPOS=0\nYPOS=0\nWIDTH=0\nHEIGHT=0\n")
                f.write(f"[TCPIP1]\nPORT={p1}\nSRV_CLI=SRV\nIP=\n")
                if tls:
                    f.write(f"TLS=1\nCERT={tls[0]}\nKEY={tls[1]}\n")
                f.write(more("TCPIP1"))
                mode = "SRV" if ch2_server else "CLI"
                ip = "" if ch2_server else "127.0.0.1"
                f.write(f"[TCPIP2]\nPORT={p2}\nSRV_CLI={mode}\nIP={ip}\n")
                f.write(more("TCPIP2"))
                f.write("[START]\nCONECT=1\nICON=0\n")
                f.write(f"[DATA]\nLISTSAVE={daily}\nDSPHEX={hex_display}\nPCAP={capture}\n")
                f.write("[SETTING]\nDISABLE=0\n")
                f.write(f"[RELAY]\nPAIR={1 if pair else 0}\n")
                f.write(more("RELAY"))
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
        elif self.kind == "haproxy":
            # In the foreground, as one process: its CPU time is that of the relaying.
            env = dict(os.environ, BENCH_LISTEN_PORT=str(p1), BENCH_SERVER_PORT=str(p2))
            wrap = self.args.wrap.split() if self.args.wrap_haproxy and self.args.wrap else []
            self.proc = subprocess.Popen(wrap + ["haproxy", "-db", "-f", HAPROXY_CONFIG],
                                         env=env, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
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
        if is_kavrel(self.kind) or self.kind == "haproxy":
            return cpu_seconds(self.proc.pid)
        deadline = time.monotonic() + 5
        while live_children(self.proc.pid) and time.monotonic() < deadline:
            time.sleep(0.01)
        return cpu_seconds(self.proc.pid, reaped_children=True)

    def stop(self):
        stats = proc_stats(self.proc.pid)
        wrapped = (is_kavrel(self.kind) or (self.kind == "haproxy" and self.args.wrap_haproxy)) \
            and self.args.wrap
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


class Lighttpd:
    """Debian's lighttpd on a free loopback port, serving one small file, started in the
    foreground by the benchmark (never as a service)."""

    def __init__(self, workdir, size=2048):
        self.root = os.path.join(workdir, "lighttpd")
        os.makedirs(self.root, exist_ok=True)
        self.name = f"file-{size}.bin"
        with open(os.path.join(self.root, self.name), "wb") as f:
            f.write(os.urandom(size))
        self.size = size
        self.port = free_port()
        conf = os.path.join(workdir, "lighttpd.conf")
        with open(conf, "w") as f:
            f.write(f'server.document-root = "{self.root}"\n'
                    f'server.bind = "127.0.0.1"\nserver.port = {self.port}\n'
                    f'server.errorlog = "{os.path.join(workdir, "lighttpd-error.log")}"\n'
                    f'server.max-keep-alive-requests = 100000\n')
        self.proc = subprocess.Popen(["lighttpd", "-D", "-f", conf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        connect_retry(self.port).close()

    def url(self, port):
        return f"http://127.0.0.1:{port}/{self.name}"

    def stop(self):
        stop_process(self.proc)


def have_lighttpd():
    return all(shutil.which(p) for p in ("lighttpd", "ab"))


def tls_certificate(workdir):
    """A self-signed certificate for localhost, made once: (certificate, key) paths."""
    cert, key = os.path.join(workdir, "tls-cert.pem"), os.path.join(workdir, "tls-key.pem")
    if not os.path.exists(cert):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                        "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                        "-keyout", key, "-out", cert], check=True, capture_output=True)
    return cert, key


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
        stop_process(self.proc)


def have_redis():
    return all(shutil.which(p) for p in ("redis-server", "redis-benchmark"))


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
