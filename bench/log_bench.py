#!/usr/bin/env python3
"""kavrel-log against grep and tshark on large files: a day file of lines as the relay writes
them (Received and Sent lines of a Redis-like conversation, a connect and close now and then),
counted with a text filter by `kavrel-log --count --text` and by `grep -F -c`, and indexed
whole by `kavrel-log --count` against `wc -l`; and a capture
(pcap, raw IP, 16 TCP connections of requests and answers) whose conversations
`kavrel-log --conversations` lists against `tshark -q -z conv,tcp`. Each with its time (best
of three, the file in the page cache) and its peak memory (/usr/bin/time -v)."""

import argparse
import os
import re
import shutil
import struct
import subprocess
import tempfile
import time

BLOCKS = [
    b"*3<CR><LF>$3<CR><LF>SET<CR><LF>$16<CR><LF>key:%012d<CR><LF>$3<CR><LF>xxx<CR><LF>",
    b"+OK<CR><LF>",
    b"*2<CR><LF>$3<CR><LF>GET<CR><LF>$16<CR><LF>key:%012d<CR><LF>",
    b"$3<CR><LF>xxx<CR><LF>",
    b"<01><02><03><ff>",
]
RECEIVED = "->受".encode("cp932")
SENT = "送->".encode("cp932")
CONNECTED = "接続".encode("cp932")
CLOSED = "切断".encode("cp932")


def generate(path, size):
    """Lines of one day in time order until the file holds `size` bytes."""
    written = 0
    n = 0
    with open(path, "wb") as out:
        while written < size:
            chunk = []
            for _ in range(20000):
                ms = n * 3
                s = ms // 1000
                stamp = b"2024/01/31 %02d:%02d:%02d.%03d " % (s // 3600 % 24, s // 60 % 60, s % 60, ms % 1000)
                port = 50000 + n // 1000 % 16
                if n % 1000 == 0:
                    line = stamp + CONNECTED + b" 1=127.0.0.1      (%-5d)" % port
                elif n % 1000 == 999:
                    line = stamp + CLOSED + b" 1=127.0.0.1      (%-5d)" % port
                elif n % 2:
                    block = BLOCKS[n % 5]
                    line = stamp + RECEIVED + b" 1=127.0.0.1      (%-5d)" % port + (block % n if b"%" in block else block)
                else:
                    block = BLOCKS[n % 5]
                    line = stamp + SENT + b" 2=127.0.0.1      (6379 )" + (block % n if b"%" in block else block)
                chunk.append(line + b"\r\n")
                n += 1
            data = b"".join(chunk)
            out.write(data)
            written += len(data)
    return n


def generate_capture(path, size):
    """A pcap of requests and answers over 16 connections until it holds `size` bytes."""
    def packet(sport, dport, src, dst, seq, ack, payload):
        tcp = struct.pack("!HHIIBBHHH", sport, dport, seq & 0xFFFFFFFF, ack & 0xFFFFFFFF, 5 << 4, 0x18,
                          65535, 0, 0)
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 40 + len(payload), 0, 0x4000, 64, 6, 0, src, dst)
        return ip + tcp + payload
    client, server = bytes([127, 0, 0, 1]), bytes([127, 0, 0, 2])
    n = 0
    with open(path, "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 101))
        written = 24
        # Each end's next sequence number, acknowledged by the other's packets as a real
        # connection's are (tshark's analysis of a stream costs more where they are not).
        seqs = [1000 * (i + 1) for i in range(32)]
        while written < size:
            chunk = []
            for _ in range(20000):
                conn = n // 2 % 16
                if n % 2 == 0:
                    payload = b"*2\r\n$3\r\nGET\r\n$16\r\nkey:%012d\r\n" % n
                    frame = packet(50000 + conn, 6379, client, server, seqs[conn], seqs[16 + conn], payload)
                    seqs[conn] += len(payload)
                else:
                    payload = b"$3\r\nxxx\r\n"
                    frame = packet(6379, 50000 + conn, server, client, seqs[16 + conn], seqs[conn], payload)
                    seqs[16 + conn] += len(payload)
                chunk.append(struct.pack("<IIII", 1706691600 + n // 100000, n % 100000 * 10,
                                         len(frame), len(frame)) + frame)
                n += 1
            data = b"".join(chunk)
            out.write(data)
            written += len(data)
    return n


def measure(command, runs=3):
    """Best elapsed seconds of `runs` runs, the peak resident memory in KiB, and the output."""
    best = None
    peak = 0
    output = ""
    for _ in range(runs):
        started = time.perf_counter()
        run = subprocess.run(["/usr/bin/time", "-v"] + command, capture_output=True, text=True)
        elapsed = time.perf_counter() - started
        best = elapsed if best is None else min(best, elapsed)
        found = re.search(r"Maximum resident set size \(kbytes\): (\d+)", run.stderr)
        peak = max(peak, int(found.group(1)) if found else 0)
        output = run.stdout.strip()
    return best, peak, output


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--kavrel-log", required=True)
    parser.add_argument("--size-mb", type=int, default=200, help="the day file's size (default 200)")
    parser.add_argument("--capture-mb", type=int, help="the capture's size (default: --size-mb)")
    parser.add_argument("--out", help="also write the report here")
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="kavrel-log-bench-")
    path = os.path.join(folder, "20240131_Duvane.log")
    capture = os.path.join(folder, "20240131_Duvane.pcap")
    try:
        lines = generate(path, args.size_mb << 20)
        size = os.path.getsize(path)
        subprocess.run(["cat", path], stdout=subprocess.DEVNULL, check=True)
        rows = []
        for label, text in [("rare (1 line)", "key:000000012345"), ("common (1 in 5)", "SET"),
                            ("common, with a control (1 in 5)", "GET<CR>"),
                            ("absent", "not-in-the-file")]:
            k_time, k_peak, k_out = measure([args.kavrel_log, "--count", "--text", text, path])
            g_time, g_peak, g_out = measure(["grep", "-F", "-c", text, path])
            rows.append((label, text, k_out, g_out, k_time, g_time, k_peak, g_peak))
        i_time, i_peak, i_out = measure([args.kavrel_log, "--count", path])
        w_time, w_peak, w_out = measure(["wc", "-l", path])
        report = [f"# kavrel-log against grep -F -c",
                  "",
                  f"A day file of {size / 2**20:.0f} MiB, {lines} lines, in the page cache; best of three.",
                  "",
                  "| Text | Count (kavrel-log / grep) | kavrel-log | grep -F -c | Speed against grep | Peak memory (kavrel-log / grep) |",
                  "|---|---|---|---|---|---|"]
        for label, text, k_out, g_out, k_time, g_time, k_peak, g_peak in rows:
            report.append(f"| {label}: `{text}` | {k_out} / {g_out} | {k_time:.3f} s | {g_time:.3f} s | "
                          f"{g_time / k_time:.2f}x | {k_peak / 1024:.1f} / {g_peak / 1024:.1f} MiB |")
        report += ["",
                   "| Whole index | Lines (kavrel-log / wc) | kavrel-log --count | wc -l | Time against wc -l | Peak memory (kavrel-log / wc) |",
                   "|---|---|---|---|---|---|",
                   f"| every line checked and indexed | {i_out} / {w_out.split()[0]} | {i_time:.3f} s | {w_time:.3f} s | "
                   f"{i_time / w_time:.2f}x | {i_peak / 1024:.1f} / {w_peak / 1024:.1f} MiB |"]
        os.remove(path)
        packets = generate_capture(capture, (args.capture_mb or args.size_mb) << 20)
        capture_size = os.path.getsize(capture)
        subprocess.run(["cat", capture], stdout=subprocess.DEVNULL, check=True)
        k_time, k_peak, k_out = measure([args.kavrel_log, "--conversations", capture])
        report += ["",
                   f"A capture of {capture_size / 2**20:.0f} MiB, {packets} packets of 16 TCP connections, "
                   "in the page cache; kavrel-log best of three, tshark once.",
                   "",
                   "| Conversations | kavrel-log --conversations | tshark -q -z conv,tcp | Speed against tshark | Peak memory (kavrel-log / tshark) |",
                   "|---|---|---|---|---|"]
        if shutil.which("tshark"):
            # Once: tshark keeps every frame's state, hundreds of bytes each, for a minute or more.
            t_time, t_peak, t_out = measure(["tshark", "-q", "-z", "conv,tcp", "-r", capture], runs=1)
            t_rows = sum(1 for line in t_out.splitlines() if "<->" in line)
            report.append(f"| {len(k_out.splitlines()) - 1} / {t_rows} | {k_time:.3f} s | {t_time:.3f} s | "
                          f"{t_time / k_time:.2f}x | {k_peak / 1024:.1f} / {t_peak / 1024:.1f} MiB |")
        else:
            report.append(f"| {len(k_out.splitlines()) - 1} | {k_time:.3f} s | (no tshark) | | {k_peak / 1024:.1f} MiB |")
        text = "\n".join(report) + "\n"
        print(text)
        if args.out:
            with open(args.out, "w", encoding="utf-8") as out:
                out.write(text)
    finally:
        for made in (path, capture):
            if os.path.exists(made):
                os.remove(made)
        os.rmdir(folder)


if __name__ == "__main__":
    main()
