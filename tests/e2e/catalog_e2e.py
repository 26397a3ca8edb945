"""Downloading a catalog character end to end, as a person with a screen reader would: the real
app and the real moxie-server (behind a small relay on 127.0.0.1 that paces the files, so the
progress can be seen), the library driven through AT-SPI. 下载 on 雪团 shows 下载中 N% climbing,
then 带它回家; adopting it puts the rabbit on the desktop; the server sent each file once; and a
download whose files are all staged already fetches nothing."""
import http.server
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from account_e2e import Server, free_port  # noqa: E402
from atspi_driver import App, Failure, log_has, screenshot, visible_window, wait_for  # noqa: E402

CODE = "bunny"
PET = "paid-" + CODE


def relay(upstream, pace):
    """Forwards every request to the server, holding each file back by `pace` seconds."""

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def _forward(self, method):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else None
            headers = {k: v for k, v in self.headers.items()
                       if k.lower() not in ("host", "content-length", "connection")}
            headers["Host"] = self.headers["Host"]
            request = urllib.request.Request(upstream + self.path, data=body, method=method,
                                             headers=headers)
            if self.path.startswith("/files/"):
                time.sleep(pace)
            try:
                reply = urllib.request.urlopen(request, timeout=20)
                status, data, kind = reply.status, reply.read(), reply.headers.get("Content-Type")
            except urllib.error.HTTPError as error:
                status, data, kind = error.code, error.read(), error.headers.get("Content-Type")
            self.send_response(status)
            self.send_header("Content-Type", kind or "application/octet-stream")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            self._forward("GET")

        def do_POST(self):
            self._forward("POST")

        def do_PUT(self):
            self._forward("PUT")

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    moxie, server_binary, out = sys.argv[1], sys.argv[2], sys.argv[3]
    if not os.environ.get("DISPLAY") or not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        print("no desktop with an accessibility bus")
        return 77
    os.makedirs(out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="catalog-e2e.")
    server = Server(server_binary, os.path.join(work, "server-data"), free_port())
    server.start()
    front = relay(f"http://127.0.0.1:{server.port}", 0.25)
    appdata = os.path.join(work, "appdata")
    pets = os.path.join(appdata, "com.moxie", "moxie", "pets")
    log = os.path.join(work, "moxie.log")
    env = dict(os.environ, APPDATA=appdata, QT_SCALE_FACTOR="1",
               QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
               MOXIE_API_BASE=f"http://127.0.0.1:{front.server_address[1]}")
    server_log = os.path.join(work, "server.log")
    proc = None

    def fetched():
        text = open(server_log, encoding="utf-8", errors="replace").read()
        return re.findall(rf"GET /files/catalog/{CODE}/(\S+) 200", text)

    def start():
        nonlocal proc
        proc = subprocess.Popen([moxie], env=env, stdout=open(log, "a"), stderr=subprocess.STDOUT)
        app = App(proc.pid)
        wait_for("the library window", lambda: visible_window("萌栖"))
        return app

    try:
        app = start()
        button = f"pet-action-{PET}"
        app.wait_name(button, "下载", 30)
        app.press(button)
        seen = []
        shot = False

        def progress():
            name = app.name_of(button)
            nonlocal shot
            if name and (not seen or seen[-1] != name):
                seen.append(name)
                if name.startswith("下载中") and name != "下载中 0%" and not shot:
                    screenshot(os.path.join(out, "library-downloading.png"))
                    shot = True
            return name == "带它回家"

        wait_for("雪团 to be installed", progress, 120, 0.05)
        percents = [int(n[4:-1]) for n in seen if n.startswith("下载中 ")]
        if len(percents) < 3 or percents != sorted(percents) or percents[-1] < 50:
            raise Failure(f"the progress did not climb: {seen}")
        print(f"下载 showed {' → '.join(seen)}")
        files = fetched()
        # The card picture goes to the library's card cache too.
        files.remove("card.jpg")
        if len(files) != len(set(files)):
            raise Failure(f"a file was fetched twice: {files}")
        print(f"the server sent each of the {len(files)} files of the pet once")

        app.press(button)
        app.wait_name(button, "陪伴中", 60)
        wait_for("the rabbit on the desktop", lambda: log_has(log, f"showing {PET} stand"), 60)
        wait_for("the pet window", lambda: visible_window("moxie pet"))
        print("带它回家 put the rabbit on the desktop")

        # Everything staged already (an install stopped before its switch): nothing is fetched.
        proc.send_signal(signal.SIGTERM)
        proc.wait(10)
        staging = os.path.join(pets, ".downloading", PET)
        os.makedirs(os.path.dirname(staging), exist_ok=True)
        shutil.move(os.path.join(pets, PET), staging)
        before = len(fetched())
        app = start()
        app.wait_name(button, "下载", 30)
        app.press(button)
        wait_for("the staged 雪团 to be installed",
                 lambda: app.name_of(button) in ("带它回家", "换它陪我", "陪伴中"), 60)
        if len(fetched()) != before:
            raise Failure("a staged file was fetched again")
        print("a download whose files were staged fetched nothing")
        proc.send_signal(signal.SIGTERM)
        if proc.wait(10) != 0:
            raise Failure("the app did not end cleanly")
        return 0
    except (Failure, subprocess.TimeoutExpired) as error:
        print(f"FAILED: {error}")
        screenshot(os.path.join(out, "catalog-failure.png"))
        print(open(log, encoding="utf-8", errors="replace").read()[-4000:])
        return 1
    finally:
        if proc and proc.poll() is None:
            proc.kill()
            proc.wait()
        front.shutdown()
        server.stop()


if __name__ == "__main__":
    sys.exit(main())
