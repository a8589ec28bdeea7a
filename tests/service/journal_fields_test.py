#!/usr/bin/env python3
"""kavreld's OUTPUT=JSON under systemd, against a journal of this test's own: in a private
mount namespace a fresh /run holds /run/systemd/journal/socket, bound here, so that
libsystemd's sd_journal_sendv reaches it as it reaches journald. kavreld runs with
JOURNAL_STREAM naming its standard output, as the unit's; each entry must carry the
KAVREL_ fields, and standard output must stay empty; while the socket is not read (its
queue full, a send waits) the relay must go on answering. Usage: journal_fields_test.py
<kavreld> <work folder>. Exits 77 (skipped) where no private mount namespace can be had
(not root, or a container that forbids it)."""

import os
import shutil
import socket
import struct
import subprocess
import sys
import time

SKIP = 77


def in_namespace():
    return os.environ.get("KAVREL_JOURNAL_NAMESPACE") == "1"


def reexec_in_namespace():
    unshare = shutil.which("unshare")
    if unshare is None or os.geteuid() != 0:
        print("skipped: needs root and unshare(1) for a private /run")
        sys.exit(SKIP)
    probe = subprocess.run([unshare, "-m", "--propagation", "private", "sh", "-c",
                            "mount -t tmpfs none /run"], capture_output=True)
    if probe.returncode != 0:
        print("skipped: no private mount namespace here:", probe.stderr.decode(errors="replace"))
        sys.exit(SKIP)
    env = dict(os.environ, KAVREL_JOURNAL_NAMESPACE="1")
    script = ("mount -t tmpfs none /run && mkdir -p /run/systemd/journal && "
              'exec "$0" "$@"')
    result = subprocess.run([unshare, "-m", "--propagation", "private", "sh", "-c", script,
                             sys.executable, *sys.argv], env=env)
    sys.exit(result.returncode)


def parse_entry(data):
    """The journal's native protocol: KEY=value lines, or KEY, a line end, a 64-bit length
    and the value for a value that holds a line end."""
    fields = {}
    at = 0
    while at < len(data):
        end = data.index(b"\n", at)
        line = data[at:end]
        if b"=" in line:
            key, value = line.split(b"=", 1)
            at = end + 1
        else:
            key = line
            (length,) = struct.unpack("<Q", data[end + 1:end + 9])
            value = data[end + 9:end + 9 + length]
            at = end + 9 + length + 1
        fields[key.decode()] = value.decode("utf-8", errors="replace")
    return fields


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    if not in_namespace():
        reexec_in_namespace()
    kavreld, work = sys.argv[1], sys.argv[2]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    journal = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    journal.bind("/run/systemd/journal/socket")
    journal.settimeout(0.1)
    port1, port2 = free_port(), free_port()
    with open(os.path.join(work, "Kavreljournal.ini"), "w") as f:
        f.write(f"[TCPIP1]\nPORT={port1}\n[TCPIP2]\nPORT={port2}\n[START]\nCONECT=0\n"
                "[DATA]\nLISTSAVE=1\n[SERVICE]\nOUTPUT=JSON\n")
    out_path = os.path.join(work, "stdout.txt")
    out = open(out_path, "wb")
    status = os.fstat(out.fileno())
    env = dict(os.environ, JOURNAL_STREAM=f"{status.st_dev}:{status.st_ino}")
    err = open(os.path.join(work, "stderr.txt"), "wb")
    service = subprocess.Popen([kavreld, "journal"], cwd=work, stdout=out, stderr=err, env=env)
    entries = []

    def take(seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                entries.append(parse_entry(journal.recv(1 << 20)))
            except socket.timeout:
                pass

    failures = []
    try:
        take(0.5)
        source = socket.create_connection(("127.0.0.1", port1), timeout=5)
        sink = socket.create_connection(("127.0.0.1", port2), timeout=5)
        take(0.3)
        source.sendall("A\tあ\r\n".encode("cp932"))
        sink.settimeout(3)
        sink.recv(100)
        take(0.3)
        # A journal that takes nothing for a while (its socket's queue fills and a send
        # would wait): the relay goes on answering, and the entries follow later.
        source.settimeout(3)
        for n in range(100):
            payload = b"stall%d" % n
            source.sendall(payload)
            if sink.recv(100) != payload:
                failures.append(f"round trip {n} one way")
            sink.sendall(payload)
            if source.recv(100) != payload:
                failures.append(f"round trip {n} back")
        take(2)
        source.close()
        sink.close()
        take(0.3)
    finally:
        service.terminate()
        service.wait(10)
        take(0.3)
        out.close()
        err.close()
    day = b""
    for name in sorted(os.listdir(os.path.join(work, "Logjournal"))):
        day += open(os.path.join(work, "Logjournal", name), "rb").read()
    records = day.split(b"\r\n")[:-1]

    def check(condition, what):
        if not condition:
            print("FAIL: " + what)
            failures.append(what)

    check(len(entries) == len(records), f"one entry per day-file line ({len(entries)}, {len(records)})")
    for entry, record in zip(entries, records):
        check(entry.get("MESSAGE") == record[20:].decode("cp932"), f"MESSAGE is the line: {entry}")
        check(entry.get("KAVREL_INSTANCE") == "journal" and "KAVREL_EVENT" in entry
              and "KAVREL_TIME" in entry and "KAVREL_PEER" in entry, f"the fields: {entry}")
    check(not failures, f"the relay answered while the journal took nothing: {failures}")
    data = [e for e in entries if e.get("KAVREL_EVENT") in ("received", "sent")
            and not e.get("KAVREL_TEXT", "").startswith("stall")]
    check(len(data) == 2, "a Received and a Sent entry")
    for entry in data:
        check(entry.get("KAVREL_HEX") == "410982a00d0a" and entry.get("KAVREL_BYTES") == "6"
              and entry.get("KAVREL_TEXT") == "A<09>あ<CR><LF>", f"the data fields: {entry}")
    check(open(out_path, "rb").read() == b"", "nothing on standard output a second time")
    check(service.returncode == 0, f"kavreld ended with status 0 ({service.returncode})")
    if failures:
        print(open(os.path.join(work, "stderr.txt")).read())
        return 1
    print(f"ok: {len(entries)} journal entries with their KAVREL_ fields, none on standard output")
    return 0


if __name__ == "__main__":
    sys.exit(main())
