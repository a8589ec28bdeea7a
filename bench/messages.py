"""The message cases (`--groups messages`, not in the default run): framing, decoding and the
queue before a device, each against kavrel without it.

- modbus queue: ten libmodbus clients at once through QUEUE=1 to one libmodbus server that
  serves one connection at a time, against one client talking to such a server directly
  (goal: at least 0.9x its requests per second).
- modbus decode: one libmodbus client through kavrel with FRAME=MODBUSTCP and DECODE=MODBUS on
  both channels, against kavrel with neither (goal: at most 1.5x the CPU per request).
- redis framing: redis-benchmark -c 1 (and -P 16) through kavrel with FRAME=<CR><LF> on both
  channels, against kavrel without (goal: at most 1.3x the CPU per request).

The libmodbus program (bench/modbus_bench.c) is built into the run's folder with cc and
pkg-config (libmodbus-dev, which `scripts/setup bench` installs)."""

import os
import shutil
import statistics
import subprocess
import sys
import time

from relays import (
    CONDITIONS, RedisServer, Relay, free_port, have_redis, machine_condition, stop_process,
    wait_for_pong)
from workloads import REDIS_TESTS, redis_label, redis_run

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "modbus_bench.c")

MODBUS_REQUESTS = 20000  # per run, over all its clients

# (case, kind) -> (label, clients, settings beyond kavrel's usual); "direct" has no relay.
MODBUS_KINDS = {
    ("modbus queue", "direct"): ("one client, direct", 1, None),
    ("modbus queue", "queue"): ("ten clients, kavrel QUEUE=1", 10,
                                {"RELAY": ["QUEUE=1"], "TCPIP1": ["FRAME=MODBUSTCP"],
                                 "TCPIP2": ["FRAME=MODBUSTCP"]}),
    ("modbus queue", "plain"): ("one client, kavrel", 1, {}),
    ("modbus decode", "plain"): ("kavrel", 1, {}),
    ("modbus decode", "frame"): ("kavrel, FRAME=MODBUSTCP", 1,
                                 {"TCPIP1": ["FRAME=MODBUSTCP"], "TCPIP2": ["FRAME=MODBUSTCP"]}),
    ("modbus decode", "decode"): ("kavrel, FRAME=MODBUSTCP DECODE=MODBUS", 1,
                                  {"TCPIP1": ["FRAME=MODBUSTCP", "DECODE=MODBUS"],
                                   "TCPIP2": ["FRAME=MODBUSTCP", "DECODE=MODBUS"]}),
}

REDIS_FRAME_KINDS = {
    "plain": ("kavrel", {}),
    "frame": ("kavrel, FRAME=<CR><LF>", {"TCPIP1": ["FRAME=<CR><LF>"],
                                         "TCPIP2": ["FRAME=<CR><LF>"]}),
}


def build_tool(workdir):
    """bench/modbus_bench.c built against libmodbus; None (with why) when it cannot be."""
    if shutil.which("cc") is None or shutil.which("pkg-config") is None:
        return None, "no cc or pkg-config"
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "libmodbus"],
                           capture_output=True, text=True)
    if flags.returncode != 0:
        return None, "libmodbus-dev is not installed"
    tool = os.path.join(workdir, "modbus_bench")
    out = subprocess.run(["cc", "-O2", "-o", tool, SOURCE, *flags.stdout.split(), "-pthread"],
                         capture_output=True, text=True)
    if out.returncode != 0:
        return None, out.stderr.strip()[-300:]
    return tool, None


class ModbusServer:
    """A libmodbus server that serves one connection at a time."""

    def __init__(self, tool):
        self.port = free_port()
        self.proc = subprocess.Popen([tool, "server", str(self.port)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.2)

    def stop(self):
        stop_process(self.proc)


def modbus_clients(tool, port, clients, requests):
    """One run of `clients` libmodbus clients: dict(rps, seconds, ok)."""
    try:
        out = subprocess.run([tool, "clients", str(port), str(clients), str(requests // clients)],
                             capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired:
        return {"rps": None, "ok": False, "error": "timed out"}
    fields = out.stdout.split()
    if len(fields) != 3:
        return {"rps": None, "ok": False, "error": (out.stderr or out.stdout).strip()[-200:]}
    done, seconds, wrong = int(fields[0]), float(fields[1]), int(fields[2])
    return {"rps": done / seconds, "seconds": seconds, "ok": wrong == 0, "requests": done}


def wait_for_port(port, timeout=20.0):
    import socket
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port}")


def run_modbus(args, tool, workdir, condition):
    """Every modbus run by (case, kind): each kind has its own server (a server serves one
    connection, and a hub-mode kavrel holds its one for the whole run)."""
    runs, servers, relays, ports = {}, {}, {}, {}
    try:
        for key, (_, _, extra) in MODBUS_KINDS.items():
            servers[key] = ModbusServer(tool)
            if extra is None:
                relays[key], ports[key] = None, servers[key].port
                continue
            port = free_port()
            relay = Relay("kavrel", args, workdir, name="mb" + "".join(key).replace(" ", ""))
            relay.start(port, servers[key].port, extra=extra)
            relays[key], ports[key] = relay, port
            wait_for_port(port)
        time.sleep(1.0)  # every kavrel has connected to its server
        for attempt in range(args.repeats):
            for key, (label, clients, _) in MODBUS_KINDS.items():
                print(f"  [{condition}] {key[0]:<14} {attempt + 1}/{args.repeats} {label} ...",
                      file=sys.stderr, flush=True)
                relay = relays[key]
                cpu0 = relay.cpu() if relay else None
                r = modbus_clients(tool, ports[key], clients, MODBUS_REQUESTS)
                if relay:
                    cpu1 = relay.cpu()
                    r["cpu_per_request"] = (cpu1 - cpu0) / MODBUS_REQUESTS \
                        if None not in (cpu0, cpu1) else None
                runs.setdefault(key, []).append(r)
    finally:
        for relay in relays.values():
            if relay:
                relay.stop()
        for server in servers.values():
            server.stop()
    return runs


def run_redis_framing(args, workdir, condition):
    """Every redis run by (test, kind), kavrel with and without FRAME=<CR><LF> in turns."""
    runs, relays, ports = {}, {}, {}
    redis = RedisServer(workdir)
    try:
        for kind, (_, extra) in REDIS_FRAME_KINDS.items():
            port = free_port()
            relay = Relay("kavrel", args, workdir, name="redisframe" + kind)
            relay.start(port, redis.port, extra=extra)
            relays[kind], ports[kind] = relay, port
            wait_for_pong(port)
        for name, (_, pipeline) in REDIS_TESTS.items():
            requests = (args.redis_requests or 20000) * pipeline
            for attempt in range(args.repeats):
                for kind in REDIS_FRAME_KINDS:
                    print(f"  [{condition}] redis framing {name:<14} {attempt + 1}/"
                          f"{args.repeats} {kind} ...", file=sys.stderr, flush=True)
                    runs.setdefault((name, kind), []).append(
                        redis_run(relays[kind], ports[kind], redis, name, requests))
    finally:
        for relay in relays.values():
            relay.stop()
        redis.stop()
    return runs


def run_messages(args, workdir, condition):
    tool, why = build_tool(workdir)
    runs = {"modbus": run_modbus(args, tool, workdir, condition) if tool else {},
            "modbus missing": why,
            "redis": run_redis_framing(args, workdir, condition) if have_redis() else {},
            "load before": os.getloadavg()[0]}
    runs["load during"] = os.getloadavg()[0]
    return runs


def median(values):
    vs = sorted(v for v in values if v is not None)
    return (statistics.median(vs), vs[0], vs[-1]) if vs else None


def ratios(a_runs, b_runs, key):
    """a / b run by run: the runs of one repetition went one after the other."""
    return [key(a) / key(b) for a, b in zip(a_runs, b_runs)
            if key(a) is not None and key(b)]


def fig(s, unit="", scale=1.0, digits=2):
    if s is None:
        return "–"
    m, lo, hi = (v * scale for v in s)
    return f"{m:.{digits}f}{unit} ({lo:.{digits}f}–{hi:.{digits}f})"


def cpu_of(r):
    return r.get("cpu_per_request")


def rps_of(r):
    return r.get("rps")


def condition_report(runs):
    lines, goals = [], []
    mb = runs["modbus"]
    if mb:
        queue = median(ratios(mb[("modbus queue", "queue")], mb[("modbus queue", "direct")],
                              rps_of))
        decode = median(ratios(mb[("modbus decode", "decode")], mb[("modbus decode", "plain")],
                               cpu_of))
        goals.append(("ten libmodbus clients through QUEUE=1 ÷ one client direct, requests/s",
                      "≥ 0.9×", queue, queue is not None and queue[0] >= 0.9))
        goals.append(("libmodbus through kavrel, DECODE=MODBUS ÷ off, CPU per request",
                      "≤ 1.5×", decode, decode is not None and decode[0] <= 1.5))
        lines += ["| libmodbus, read of 10 registers | requests/s | kavrel CPU µs/request "
                  "| all correct |", "|---|---|---|---|"]
        for key, (label, _, _) in MODBUS_KINDS.items():
            rs = mb[key]
            ok = "yes" if all(r["ok"] for r in rs) else "NO"
            lines.append(f"| {key[0]}: {label} | {fig(median(map(rps_of, rs)), digits=0)} "
                         f"| {fig(median(map(cpu_of, rs)), scale=1e6, digits=1)} | {ok} |")
        frame = median(ratios(mb[("modbus decode", "frame")], mb[("modbus decode", "plain")],
                              cpu_of))
        lines += ["", f"FRAME=MODBUSTCP alone ÷ off, CPU per request: {fig(frame, '×')}."]
    elif runs["modbus missing"]:
        lines.append(f"(modbus cases not run: {runs['modbus missing']})")
    rd = runs["redis"]
    if rd:
        lines += ["", "| redis-benchmark through kavrel | requests/s | CPU µs/request "
                  "| FRAME ÷ off, CPU per request | every request |", "|---|---|---|---|---|"]
        for name in REDIS_TESTS:
            ratio = median(ratios(rd[(name, "frame")], rd[(name, "plain")], cpu_of))
            goals.append((f"redis {redis_label(name)}, FRAME=<CR><LF> ÷ off, CPU per request",
                          "≤ 1.3×", ratio, ratio is not None and ratio[0] <= 1.3))
            for kind, (label, _) in REDIS_FRAME_KINDS.items():
                rs = rd[(name, kind)]
                ok = "yes" if all(r["ok"] for r in rs) else "NO"
                shown = fig(ratio, "×") if kind == "frame" else "–"
                lines.append(f"| {redis_label(name)}, {label} "
                             f"| {fig(median(map(rps_of, rs)), digits=0)} "
                             f"| {fig(median(map(cpu_of, rs)), scale=1e6, digits=1)} "
                             f"| {shown} | {ok} |")
    lines += ["", f"Load average before {runs['load before']:.1f}, during "
                  f"{runs['load during']:.1f}."]
    return goals, lines


def messages_report(args, all_runs):
    lines = ["# Message cases", "",
             f"{time.strftime('%Y-%m-%d %H:%M')}, {os.cpu_count()} cores, "
             "`scripts/bench --groups messages`. Medians of "
             f"{args.repeats} runs (smallest–largest).", ""]
    sections = []
    goal_rows = ["| goal | condition | figure | met |", "|---|---|---|---|"]
    for condition, runs in all_runs.items():
        goals, body = condition_report(runs)
        for what, bound, figure, met in goals:
            goal_rows.append(f"| {what} {bound} | {condition} | {fig(figure, '×')} "
                             f"| {'yes' if met else 'NO'} |")
        sections += [f"## {CONDITIONS[condition]}", ""] + body + [""]
    return "\n".join(lines + ["## Goals", ""] + goal_rows + [""] + sections) + "\n"


def run_all(args):
    """The message cases under each condition; returns the report."""
    import tempfile
    all_runs = {}
    for condition in args.conditions:
        with tempfile.TemporaryDirectory(prefix="kavrel-bench-") as workdir, \
                machine_condition(condition):
            all_runs[condition] = run_messages(args, workdir, condition)
    return messages_report(args, all_runs)
