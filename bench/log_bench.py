#!/usr/bin/env python3
"""kavrel-log against grep on one large day file: a file of lines as the relay writes them
(Received and Sent lines of a Redis-like conversation, a connect and close now and then),
counted with a text filter by `kavrel-log --count --text` and by `grep -F -c`, each with its
time (best of three, the file in the page cache) and its peak memory (/usr/bin/time -v)."""

import argparse
import os
import re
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


def measure(command):
    """Best elapsed seconds of three runs, the peak resident memory in KiB, and the output."""
    best = None
    peak = 0
    output = ""
    for _ in range(3):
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
    parser.add_argument("--out", help="also write the report here")
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="kavrel-log-bench-")
    path = os.path.join(folder, "20240131_Duvane.log")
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
        report = [f"# kavrel-log against grep -F -c",
                  "",
                  f"A day file of {size / 2**20:.0f} MiB, {lines} lines, in the page cache; best of three.",
                  "",
                  "| Text | Count (kavrel-log / grep) | kavrel-log | grep -F -c | Speed against grep | Peak memory (kavrel-log / grep) |",
                  "|---|---|---|---|---|---|"]
        for label, text, k_out, g_out, k_time, g_time, k_peak, g_peak in rows:
            report.append(f"| {label}: `{text}` | {k_out} / {g_out} | {k_time:.3f} s | {g_time:.3f} s | "
                          f"{g_time / k_time:.2f}x | {k_peak / 1024:.1f} / {g_peak / 1024:.1f} MiB |")
        text = "\n".join(report) + "\n"
        print(text)
        if args.out:
            with open(args.out, "w", encoding="utf-8") as out:
                out.write(text)
    finally:
        if os.path.exists(path):
            os.remove(path)
        os.rmdir(folder)


if __name__ == "__main__":
    main()
