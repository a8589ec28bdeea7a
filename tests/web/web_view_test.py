#!/usr/bin/env python3
"""kavreld's web view in a real browser: Debian's chromium, headless, driven through the
DevTools protocol. Usage: web_view_test.py <kavreld> <work folder>. Exits 77 (skipped) with
a message where chromium is missing or cannot start."""

import base64
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

SKIP = 77
TOKEN = "web-view-token-" + str(os.getpid())


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class DevTools:
    """A WebSocket to one page's DevTools target: the handshake, masked text frames out,
    unmasked ones in; enough for the protocol's JSON messages."""

    def __init__(self, url):
        rest = url.split("://", 1)[1]
        hostport, path = rest.split("/", 1)
        host, port = hostport.split(":")
        self.sock = socket.create_connection((host, int(port)), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /{path} HTTP/1.1\r\nHost: {hostport}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += self.sock.recv(1)
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise RuntimeError("DevTools refused the WebSocket: " + head.decode(errors="replace"))
        self.next_id = 0

    def _recv_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise RuntimeError("DevTools closed the WebSocket")
            data += chunk
        return data

    def _send(self, text):
        payload = text.encode()
        mask = os.urandom(4)
        n = len(payload)
        head = bytes([0x81])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(head + mask + masked)

    def _recv(self):
        message = b""
        while True:
            b0, b1 = self._recv_exact(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._recv_exact(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._recv_exact(8))[0]
            payload = self._recv_exact(n)
            if b0 & 0x0F in (0x9, 0xA):  # ping, pong
                continue
            message += payload
            if b0 & 0x80:
                return json.loads(message)

    def call(self, method, **params):
        self.next_id += 1
        wanted = self.next_id
        self._send(json.dumps({"id": wanted, "method": method, "params": params}))
        while True:
            message = self._recv()
            if message.get("id") == wanted:
                if "error" in message:
                    raise RuntimeError(f"{method}: {message['error']}")
                return message.get("result", {})

    def eval(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True,
                           awaitPromise=True)
        if "exceptionDetails" in result:
            raise RuntimeError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def wait_for(self, expression, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if self.eval(expression):
                return True
            time.sleep(0.02)
        return False


def start_chromium(profile):
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    if browser is None:
        print("skipped: chromium is not installed (scripts/setup test installs it)")
        sys.exit(SKIP)
    args = [browser, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
            "--disable-extensions", "--disable-background-networking", "--remote-debugging-port=0",
            "--user-data-dir=" + profile, "--window-size=1366,768", "about:blank"]
    process = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    active = os.path.join(profile, "DevToolsActivePort")
    end = time.monotonic() + 30
    while time.monotonic() < end:
        if process.poll() is not None:
            print("skipped: chromium cannot start here:",
                  process.stderr.read().decode(errors="replace")[-500:])
            sys.exit(SKIP)
        if os.path.exists(active):
            lines = open(active).read().split()
            if len(lines) >= 2:
                return process, int(lines[0])
        time.sleep(0.05)
    process.kill()
    print("skipped: chromium did not open its DevTools port within 30 s")
    sys.exit(SKIP)


def page_target(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=10) as answer:
        for target in json.load(answer):
            if target.get("type") == "page":
                return target["webSocketDebuggerUrl"]
    raise RuntimeError("no page in chromium")


def read_until(sock, wanted, seconds):
    sock.settimeout(0.05)
    data = b""
    end = time.monotonic() + seconds
    while time.monotonic() < end and wanted not in data:
        try:
            chunk = sock.recv(4096)
            if not chunk:
                break
            data += chunk
        except socket.timeout:
            pass
    return data


failures = []


def check(condition, what):
    print(("ok:   " if condition else "FAIL: ") + what)
    if not condition:
        failures.append(what)


def main():
    kavreld, work = sys.argv[1], sys.argv[2]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    port1, port2, control = free_port(), free_port(), free_port()
    token_path = os.path.join(work, "token")
    with open(token_path, "w") as f:
        f.write(TOKEN + "\n")
    os.chmod(token_path, 0o600)
    with open(os.path.join(work, "Kavrelweb.ini"), "w") as f:
        f.write(f"[TCPIP1]\nPORT={port1}\n[TCPIP2]\nPORT={port2}\n[START]\nCONECT=0\n"
                f"[SERVICE]\nCONTROL=127.0.0.1:{control}\nCONTROLTOKEN={token_path}\nWEB=1\n")
    errors = open(os.path.join(work, "stderr.txt"), "w")
    service = subprocess.Popen([kavreld, "web"], cwd=work, stdout=subprocess.DEVNULL, stderr=errors)
    profile = tempfile.mkdtemp(prefix="kavrel-chromium-")
    browser = None
    peers = []
    try:
        browser, devtools_port = start_chromium(profile)
        page = DevTools(page_target(devtools_port))
        page.call("Page.enable")
        page.call("Runtime.enable")
        page.call("Emulation.setDeviceMetricsOverride", width=1366, height=768,
                  deviceScaleFactor=1, mobile=False)
        base = f"http://127.0.0.1:{control}/"
        page.call("Page.navigate", url=base + "#token=" + TOKEN)
        check(page.wait_for("document.getElementById('status')?.classList.contains('live')", 10),
              "the page follows the service's events with the token from the address")
        check(page.eval("location.href") == base,
              "the token is removed from the address bar")
        check(page.eval(f"sessionStorage.getItem('kavrel-token') === '{TOKEN}'"),
              "the token is kept for the tab")
        check(page.eval("document.cookie") == "", "no cookie is set")

        # A line sent through the relay shows within a second.
        sink = subprocess.Popen(["nc", "127.0.0.1", str(port2)], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE)
        peers.append(sink)
        source = socket.create_connection(("127.0.0.1", port1), timeout=5)
        source_port = source.getsockname()[1]
        check(page.wait_for(f"[...document.querySelectorAll('#connections tbody tr')]"
                            f".some(r => r.children[2].textContent === '{source_port}')", 3),
              "the connection table shows a new connection")
        sent_at = time.monotonic()
        source.sendall("relayed-ライン\r\n".encode("cp932"))
        shown = page.wait_for("document.getElementById('log').textContent"
                              ".includes('relayed-ライン<CR><LF>')", 5)
        delay = time.monotonic() - sent_at
        check(shown and delay < 1.0, f"a relayed line shows within a second ({delay:.3f} s)")

        # Screenshots at 1366x768, to be looked at.
        shot = page.call("Page.captureScreenshot", format="png")
        with open(os.path.join(work, "web-view-1366x768.png"), "wb") as f:
            f.write(base64.b64decode(shot["data"]))

        # A send from the page reaches nc on channel 2.
        page.eval("document.getElementById('send-target').value = 'ch2';"
                  "document.getElementById('send-text').value = 'from-the-page<CR><LF>';"
                  "document.querySelector('#send-form button').click(); true")
        end = time.monotonic() + 5
        got = b""
        os.set_blocking(sink.stdout.fileno(), False)
        while time.monotonic() < end and b"from-the-page\r\n" not in got:
            chunk = sink.stdout.read()
            got += chunk or b""
            time.sleep(0.02)
        check(b"from-the-page\r\n" in got, "a send from the page reaches nc")

        # The close button closes the connection; the table follows.
        page.eval(f"[...document.querySelectorAll('#connections tbody tr')]"
                  f".find(r => r.children[2].textContent === '{source_port}')"
                  f".querySelector('button.close').click(); true")
        check(read_until(source, b"\x00never", 3) == b"", "the close button closes the connection")
        check(page.wait_for(f"![...document.querySelectorAll('#connections tbody tr')]"
                            f".some(r => r.children[2].textContent === '{source_port}')", 3),
              "the connection table follows the close")
        source.close()

        # A wrong token: refused, the token asked for again, and nothing sent.
        page.eval("sessionStorage.clear(); true")
        page.call("Page.navigate", url=base + "#token=wrong-token")
        check(page.wait_for("!document.getElementById('token-form').hidden && "
                            "document.getElementById('main').offsetParent === null && "
                            "document.getElementById('log').childElementCount === 0", 10),
              "a wrong token is refused, the token asked for again and nothing shown")
        answer = page.eval("fetch('/send', {method: 'POST', headers: {Authorization: "
                           "'Bearer wrong-token'}, body: JSON.stringify({channel: 2, text: "
                           "'must-not-arrive'})}).then(r => r.status)")
        check(answer == 401, f"a send with a wrong token is refused ({answer})")
        time.sleep(0.5)
        late = sink.stdout.read() or b""
        check(b"must-not-arrive" not in late, "nothing is sent with a wrong token")
        # Another site's page cannot read the answers: no CORS header allows it.
        request = urllib.request.Request(base + "events", headers={"Origin": "http://evil.example"})
        try:
            urllib.request.urlopen(request, timeout=5)
            cors = "no refusal"
        except urllib.error.HTTPError as refusal:
            cors = refusal.headers.get("Access-Control-Allow-Origin")
        check(cors is None, "no Access-Control-Allow-Origin")
        shot = page.call("Page.captureScreenshot", format="png")
        with open(os.path.join(work, "web-view-token.png"), "wb") as f:
            f.write(base64.b64decode(shot["data"]))
        # A tablet's width.
        page.call("Emulation.setDeviceMetricsOverride", width=800, height=1280,
                  deviceScaleFactor=1, mobile=True)
        page.call("Page.navigate", url=base + "#token=" + TOKEN)
        page.wait_for("document.getElementById('status')?.classList.contains('live')", 10)
        time.sleep(1.2)
        shot = page.call("Page.captureScreenshot", format="png")
        with open(os.path.join(work, "web-view-tablet.png"), "wb") as f:
            f.write(base64.b64decode(shot["data"]))
    finally:
        for peer in peers:
            peer.kill()
        if browser is not None:
            browser.kill()
            browser.wait()
        service.terminate()
        try:
            service.wait(10)
        except subprocess.TimeoutExpired:
            service.kill()
        errors.close()
        shutil.rmtree(profile, ignore_errors=True)
    said = open(os.path.join(work, "stderr.txt")).read()
    check("web view is on at" in said or "ウェブ表示" in said, "the start says the web view is on")
    check("refused" in said or "拒否" in said, "the refusals are told as the control interface's")
    if failures:
        print(f"{len(failures)} check(s) failed; kavreld said:\n{said}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
