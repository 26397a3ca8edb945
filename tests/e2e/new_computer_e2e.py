"""The account's pets follow it to a new computer, end to end: two copies of the real app with data
folders of their own (the second on a headless display of its own) and the real moxie-server,
driven through AT-SPI as people would. The first computer downloads 雪兔 from the catalog, and a
pet made to order for the account (橘子, ordered through the server's API, made at a short pace)
is installed and announced there; 换它陪我 makes it the companion, and a sync follows. The second
computer, fresh, only signs in: both pets come by themselves, 雪兔's card showing the download, and
橘子 stands on its desktop as the current pet, with no 做好了 notice. Back on the first, signing
out and in brings no notice again either, and the server still names 橘子 as the companion."""
import json
import os
import re
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.request
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from account_e2e import Server, free_port  # noqa: E402
from atspi_driver import Failure, log_has, read_json, showing, wait_for  # noqa: E402
from catalog_e2e import relay  # noqa: E402
from sync_e2e import Computer, start_display  # noqa: E402

CATALOG_PET = "paid-bunny"
READY = re.compile(r"你的「.*」做好了")


class Account:
    """The account on the server, as the app's own calls would reach it with the first
    computer's token."""

    def __init__(self, port, token):
        self.base, self.token = f"http://127.0.0.1:{port}", token

    def call(self, method, path, body=None, raw=None, headers=None):
        data = raw if raw is not None else (json.dumps(body).encode() if body is not None
                                            else None)
        request = urllib.request.Request(self.base + path, data=data, method=method, headers={
            "Authorization": f"Bearer {self.token}",
            "Content-Type": "application/json", **(headers or {})})
        with urllib.request.urlopen(request, timeout=20) as reply:
            text = reply.read()
        return json.loads(text)["data"] if text else None

    def order(self, photo, name):
        """Uploads one photo with a ticket, makes a request of it and confirms a plan."""
        ticket = self.call("POST", "/api/moxie/custom/upload-tickets", {"count": 1})[0]
        boundary = "moxie" + uuid.uuid4().hex
        parts = []
        for key, value in ticket["fields"].items():
            parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{key}"\r\n\r\n'
                         f'{value}\r\n'.encode())
        parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="file"; '
                     f'filename="photo.jpg"\r\nContent-Type: image/jpeg\r\n\r\n'.encode())
        parts.append(open(photo, "rb").read() + b"\r\n")
        parts.append(f"--{boundary}--\r\n".encode())
        upload = urllib.request.Request(ticket["url"], data=b"".join(parts), method="POST",
                                        headers={"Content-Type":
                                                 f"multipart/form-data; boundary={boundary}"})
        urllib.request.urlopen(upload, timeout=20).read()
        made = self.call("POST", "/api/moxie/custom/requests",
                         {"name": name, "species": "cat", "photo_keys": [ticket["key"]]})
        self.call("POST", f"/api/moxie/custom/requests/{made['id']}/confirm",
                  {"plan_code": "standard"})
        return made["id"]

    def request(self, number):
        return next(r for r in self.call("GET", "/api/moxie/custom/requests")
                    if r["id"] == number)


def ready_notice(computer):
    """The 做好了 notice as shown on the computer's library, if it is."""
    for node in computer.app.nodes():
        try:
            if READY.fullmatch(node.name or "") and showing(node):
                return node.name
        except Exception:
            continue
    return None


def no_notice_for(computer, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        shown = ready_notice(computer)
        if shown:
            raise Failure(f"{computer.name} announces '{shown}'")
        time.sleep(0.3)


def installed(computer, pet):
    return os.path.exists(os.path.join(computer.data, "pets", pet, "pet.json"))


def stored_settings(server):
    db = sqlite3.connect(f"file:{os.path.join(server.data, 'moxie.db')}?mode=ro", uri=True)
    try:
        return json.loads(db.execute("SELECT doc FROM sync_docs").fetchone()[0])["settings"]
    finally:
        db.close()


def main():
    moxie_binary, server_binary, out = sys.argv[1:4]
    if not os.environ.get("DISPLAY") or not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        print("no desktop with an accessibility bus")
        return 77
    os.makedirs(out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="new-computer-e2e.")
    server = Server(server_binary, os.path.join(work, "server-data"), free_port(),
                    ["--pace", "1.5"])
    second_display = None
    first = second = front = None
    try:
        second_display, display_name = start_display()
        server.start()
        # The second computer's files come through a relay that holds each one back a little, so
        # that its cards can be seen downloading.
        front = relay(f"http://127.0.0.1:{server.port}", 0.3)
        first = Computer("first", moxie_binary, work, server.port, os.environ["DISPLAY"])
        second = Computer("second", moxie_binary, work, front.server_address[1], display_name)

        # The first computer: sign in, download 雪兔 and adopt it.
        app = first.start()
        code_sent = time.monotonic()
        first.sign_in(server)
        app.press("nav-discover")
        card = "pet-action-" + CATALOG_PET
        app.wait_name(card, "下载", 30)
        app.press(card)
        app.wait_name(card, "带它回家", 120)
        app.press(card)
        app.wait_name(card, "陪伴中", 90)
        print("first: signed in, 雪兔 downloaded and adopted")

        # A pet made to order for the account; the first computer fetches it and announces it.
        photo = os.path.join(work, "photo.jpg")
        subprocess.run(["convert", "-size", "1536x2048", "xc:#e8a15c", "-fill", "#ffffff",
                        "-draw", "circle 768,1024 768,500", "-quality", "90", photo], check=True)
        token = read_json(os.path.join(first.data, "account.json"))["token"]
        account = Account(server.port, token)
        number = account.order(photo, "橘子")
        made = wait_for("橘子 to be made", lambda: account.request(number)["status"] == "delivered"
                        and account.request(number), 180, 1)
        custom = made["pet_id"]
        app.press("nav-mine")
        app.get("ready-adopt", 120)
        notice = wait_for("the notice on the first", lambda: ready_notice(first), 10)
        print(f"first: {custom} installed by itself and announced: {notice}")
        app.press("ready-adopt")
        wait_for(f"{custom} on the first's desktop",
                 lambda: log_has(first.log, f"showing {custom} stand"), 120)
        first.sync()
        print("first: 换它陪我 made 橘子 the companion; synced")

        # The second computer signs in once the server lets the phone have another code, and
        # does nothing else.
        second.start()
        time.sleep(max(0.0, 62 - (time.monotonic() - code_sent)))
        second.sign_in(server)
        code_sent = time.monotonic()
        row = f"custom-request-{number}"
        seen = {card: [], row: []}

        def both_in():
            # One walk of the tree a look: 雪兔's card on the page shown, 橘子's request on the
            # mine page behind it.
            names = {}
            for node in second.app.nodes():
                try:
                    if node.description in seen:
                        names[node.description] = node.name
                except Exception:
                    continue
            for ident, name in names.items():
                if name and (not seen[ident] or seen[ident][-1] != name):
                    seen[ident].append(name)
            return installed(second, custom) and installed(second, CATALOG_PET) and \
                names.get(card) in ("换它陪我", "带它回家")
        wait_for("both pets on the second", both_in, 180, 0.05)
        if not any(name.startswith("下载中") for name in seen[card]):
            raise Failure(f"雪兔's card did not show its download: {seen[card]}")
        if not any("下载中" in name for name in seen[row]):
            raise Failure(f"橘子's request did not show its download: {seen[row]}")
        print(f"second: both pets came by themselves; 雪兔's card read {' → '.join(seen[card])}; "
              f"橘子's request read {' → '.join(seen[row])}")
        wait_for(f"{custom} on the second's desktop",
                 lambda: log_has(second.log, f"showing {custom} stand"), 120)
        wait_for("the pet window on the second's desktop", lambda: second.window("moxie pet"), 30)
        second.app.press("nav-discover")
        second.app.wait_name("pet-action-" + custom, "陪伴中", 30)
        state = read_json(os.path.join(second.data, "settings.json")) or {}
        if state.get("currentPetId") != custom:
            raise Failure(f"the second computer's library: {state}")
        no_notice_for(second, 5)
        subprocess.run(["import", "-display", display_name, "-window", "root",
                        os.path.join(out, "second-computer.png")], check=False)
        print(f"second: {custom} is the companion on the desktop, and no 做好了 notice shows")

        # The account's companion is still 橘子 after the second computer's sync.
        second.sync()
        settings = stored_settings(server)
        if settings.get("currentPetId") != custom or custom not in settings.get(
                "seenReadyPetIds", []):
            raise Failure(f"the server's settings after the second's sync: {settings}")

        # Signing out and in on the first brings no notice back.
        app.press("nav-mine")
        app.press("account-logout")
        app.wait_name("account-chip", "登录")
        time.sleep(max(0.0, 62 - (time.monotonic() - code_sent)))
        before = first.last_sync()
        first.sign_in(server)
        wait_for("the first's sync after signing in", lambda: first.last_sync() > before, 30)
        no_notice_for(first, 8)
        app.press("nav-discover")
        app.wait_name("pet-action-" + custom, "陪伴中", 10)
        if app.find("ready-adopt") is not None:
            raise Failure("the first shows the notice again")
        print("first: signed out and in, 橘子 still its companion and no notice")
        first.stop()
        second.stop()
        return 0
    except (Failure, subprocess.TimeoutExpired, KeyError, TypeError, OSError) as error:
        print(f"FAILED: {error!r}")
        subprocess.run(["import", "-window", "root", os.path.join(out, "new-computer-failure.png")],
                       check=False)
        for computer in (first, second):
            if computer is not None and os.path.exists(computer.log):
                print(f"--- {computer.name} ---")
                print(open(computer.log, encoding="utf-8", errors="replace").read()[-4000:])
        return 1
    finally:
        for computer in (first, second):
            proc = getattr(getattr(computer, "moxie", None), "proc", None)
            if proc is not None and proc.poll() is None:
                proc.kill()
                proc.wait()
        if front is not None:
            front.shutdown()
        server.stop()
        if second_display is not None:
            second_display.terminate()
            second_display.wait()


if __name__ == "__main__":
    sys.exit(main())
