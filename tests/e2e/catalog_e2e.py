"""Downloading a catalog character end to end, as a person with a screen reader would: the real
app and the real moxie-server (behind a small relay on 127.0.0.1 that paces the files, so the
progress can be seen), the library driven through AT-SPI. The catalog's cards show their photos
in round medallions; a download the server refuses says so on its own card, right above its
button; 下载 on 雪团 shows 下载中 N% climbing, then 带它回家; adopting it puts the rabbit on the
desktop; the server sent each file once; and a download whose files are all staged already fetches
nothing."""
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
from atspi_driver import (App, Failure, log_has, screenshot, showing, visible_window,  # noqa: E402
                          wait_for)

CODE = "bunny"
PET = "paid-" + CODE
REFUSED = "panda"
# The picture area's fill around a card's medallion.
PICTURE_BACK = (0xfb, 0xf1, 0xee)


def relay(upstream, pace, refused=()):
    """Forwards every request to the server, holding each file back by `pace` seconds; the assets
    of the `refused` codes get a 503."""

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
            if any(self.path.endswith(f"/characters/{code}/assets") for code in refused):
                self.send_response(503)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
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


def extents(node):
    box = node.queryComponent().getExtents(0)
    return box.x, box.y, box.width, box.height


def pixels(shot, box):
    """The RGB pixels of `box` (x, y, width, height) of a screenshot, row by row."""
    x, y, w, h = box
    raw = subprocess.run(["convert", shot, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-depth", "8",
                          "rgb:-"], capture_output=True, check=True).stdout
    return lambda px, py: tuple(raw[(py * w + px) * 3:(py * w + px) * 3 + 3])


def near(colour, other, by):
    return sum(abs(a - b) for a, b in zip(colour, other)) <= by


def medallion_problem(shot, card):
    """Why the card's picture is not a round medallion on the picture area, or None. The area is
    found as a person sees it: the fill left of the picture, from the card's top down."""
    x, y, w, h = card
    at = pixels(shot, card)
    bottom = 20
    while bottom < h - 1 and near(at(13, bottom + 1), PICTURE_BACK, 6):
        bottom += 1
    if bottom < h * 0.4:
        return "no picture area on the card"
    left, top, right = 8, 8, w - 8
    side = (min(right - left, bottom - top) - 20) * 126 / 128
    cx, cy, r = (left + right) / 2, (top + bottom) / 2, side / 2
    # The corners of the medallion's square are the area's fill; inside the disc, low down where
    # the photo is well coloured, is the photo.
    for dx, dy in ((-1, -1), (1, -1), (-1, 1), (1, 1)):
        corner = at(int(cx + dx * (r - 3)), int(cy + dy * (r - 3)))
        if not near(corner, PICTURE_BACK, 10):
            return f"a corner of the picture is {corner}, not the area's fill"
        if dy > 0:
            inside = at(int(cx + dx * r * 0.55), int(cy + r * 0.6))
            if near(inside, PICTURE_BACK, 24):
                return "no picture inside the disc yet"
    return None


def main():
    moxie, server_binary, out = sys.argv[1], sys.argv[2], sys.argv[3]
    if not os.environ.get("DISPLAY") or not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        print("no desktop with an accessibility bus")
        return 77
    os.makedirs(out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="catalog-e2e.")
    server = Server(server_binary, os.path.join(work, "server-data"), free_port())
    server.start()
    front = relay(f"http://127.0.0.1:{server.port}", 0.25, refused=[REFUSED])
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

        shot = os.path.join(out, "library-catalog-cards.png")
        problems = {}

        def round_pictures():
            screenshot(shot)
            for code in (CODE, REFUSED):
                problems[code] = medallion_problem(shot, extents(app.get(f"card-paid-{code}")))
            return not any(problems.values())

        try:
            wait_for("the catalog's photos in round medallions", round_pictures, 30, 0.5)
        except Failure:
            raise Failure(f"the catalog's cards: {problems}")
        print("the catalog's photos show in round medallions")

        # Refused: said on the refused card, between its tags and its button, and nowhere else.
        refused = f"pet-action-paid-{REFUSED}"
        app.press(refused)
        said = app.get(f"download-failure-paid-{REFUSED}", 30)
        if said.name != "下载失败，请重试":
            raise Failure(f"the refused card says {said.name!r}")
        cx, cy, cw, ch = extents(app.get(f"card-paid-{REFUSED}"))
        sx, sy, sw, sh = extents(said)
        bx, by, _, _ = extents(app.get(refused))
        if not (cx <= sx and sx + sw <= cx + cw and cy <= sy and sy + sh <= by):
            raise Failure(f"the failure ({sx}, {sy}) {sw}x{sh} is not on its card ({cx}, {cy}) "
                          f"{cw}x{ch} above its button at y {by}")
        saying = [node for node in app.nodes() if node.name == said.name and showing(node)]
        if len(saying) != 1:
            raise Failure(f"the failure is said {len(saying)} times")
        app.wait_name(refused, "下载", 10)
        screenshot(os.path.join(out, "library-download-failed.png"))
        print(f"a refused download says {said.name} on its card, above its button")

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
