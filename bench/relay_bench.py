#!/usr/bin/env python3
"""Measures the relay as users run it: the real kavrel binary, source -> relay -> sink.

Every case sends random data, checks its CRC-32 at the sink, and is compared with a direct
loopback connection and with socat (plain, and dumping with -x) when socat is installed;
redis-benchmark runs against a redis-server of its own through kavrel (also with the daily
file and with the capture file on), kavreld (standard output to a file) and socat, and curl
downloads a large file through pair mode, plain and over HTTPS with the relay (or socat's
OPENSSL-LISTEN) ending TLS. With many clients at once (redis-benchmark -c 50 and -c 100
through pair mode, ab -k -c 50 in front of lighttpd) kavrel and kavreld are compared with
haproxy (bench/haproxy.cfg) and socat. Everything runs on the machine as it is and again
with one core held by a busy loop.
The message cases (framing, decoding, the queue before a Modbus device: bench/messages.py) run
only when asked for with `--groups messages`, and write their own report, messages.md beside
--out.
Usage: bench/relay_bench.py --kavrel build/src/app/kavrel [--repeats 5] [--out FILE.md]
       bench/relay_bench.py --kavrel ... --only redis-set[:socat] [--wrap "perf record -g"]
       bench/relay_bench.py --kavrel ... --groups many --many-requests 3000 --repeats 1
"""

import argparse
import os
import shutil
import sys
import tempfile

from relays import (
    CONDITIONS, HttpServer, Lighttpd, RedisServer, machine_condition, tls_certificate,
    virtual_display)
from workloads import (
    CASES, MANY_KINDS, MANY_TESTS, REDIS_KINDS, REDIS_TESTS, burst_case, case_blocks,
    download_case, many_requests, many_run, mbps, memory_case, payload, redis_requests,
    redis_run, run_case, run_condition, start_many_relays, start_redis_relays)
from report import format_report, kept_changes, summarise
import messages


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
    ap.add_argument("--wrap-haproxy", action="store_true",
                    help="put --wrap before haproxy too, to profile it the same way")
    ap.add_argument("--groups", default=",".join(g for g in GROUPS if g not in OPT_IN_GROUPS),
                    help="comma-separated groups of cases to run: " + ", ".join(GROUPS) +
                    " (" + ", ".join(OPT_IN_GROUPS) + " only when named)")
    ap.add_argument("--many-requests", type=int, default=0,
                    help="requests per many-client run (default 200000 redis, 100000 ab)")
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
    args.groups = args.groups.split(",")
    for g in args.groups:
        if g not in GROUPS:
            ap.error(f"unknown group {g!r}")
    return args


GROUPS = ["throughput", "latency", "redis", "download", "many", "memory", "messages"]
# Groups left out of the default run.
OPT_IN_GROUPS = ["messages"]


ONLY_CASES = (CASES + ["burst", "memory", "pair download", "tls download"] + list(REDIS_TESTS)
              + list(MANY_TESTS))


def relay_kinds(args=None):
    have_socat = shutil.which("socat") is not None and shutil.which("stdbuf") is not None
    have_kavreld = args is not None and os.access(args.kavreld, os.X_OK)
    return (["kavrel", "direct"] + (["socat", "socat -x"] if have_socat else [])
            + (["kavreld"] if have_kavreld else []))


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
        elif case in MANY_TESTS:
            if kind not in MANY_KINDS:
                sys.exit(f"unknown kind {kind!r}; one of: {', '.join(MANY_KINDS)}")
            server = RedisServer(workdir) if MANY_TESTS[case][0] == "redis" else \
                Lighttpd(workdir)
            relays = {}
            try:
                relays, ports = start_many_relays(args, workdir, server, [kind],
                                                  MANY_TESTS[case][0])
                print(many_run(relays[kind], ports[kind], server, case,
                               many_requests(args, case)))
            finally:
                for relay in relays.values():
                    relay.stop()
                server.stop()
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


def main():
    args = parse_args()
    with virtual_display(args):
        run(args)


def run(args):
    blocks = payload(args.mib)
    if args.only:
        run_only(args, blocks)
        return
    if "messages" in args.groups:
        report = messages.run_all(args)
        print(report)
        if args.out:
            with open(os.path.join(os.path.dirname(os.path.abspath(args.out)), "messages.md"),
                      "w") as f:
                f.write(report)
        args.groups = [g for g in args.groups if g != "messages"]
        if not args.groups:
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
