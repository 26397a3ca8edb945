"""A made-to-order pet end to end, as a person with a screen reader would order one: the real app
and the real moxie-server (its production at a short pace) on the headless desktop, driven through
AT-SPI. 立即定制 asks for sign-in first and then opens the form; three photos are chosen in the
file dialog, the request goes through its stages on the mine page, and once it is made the pet
window fetches and installs it by itself, the library announces it, and 换它陪我 puts it on the
desktop. The file dialog opens in the user's Pictures folder and lists the JPG and PNG files there,
nothing else."""
import os
import re
import sqlite3
import subprocess
import sys
import tempfile
import time

import pyatspi

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from account_e2e import PHONE, Moxie, Server, free_port, type_into  # noqa: E402
from atspi_driver import Failure, log_has, press, screenshot, wait_for  # noqa: E402


def make_photos(folder):
    """Three photos as a phone leaves them: large JPEGs, one stored sideways."""
    paths = []
    for index, (colour, extra) in enumerate((("#e8a15c", ["-orient", "RightTop"]),
                                              ("#c98b4f", []), ("#f0c080", []))):
        path = os.path.join(folder, f"photo {index + 1}.jpg")
        subprocess.run(["convert", "-size", "3000x4000", f"xc:{colour}", "-fill", "#ffffff",
                        "-draw", "circle 1500,2000 1500,1200", *extra, "-quality", "90", path],
                       check=True)
        paths.append(path)
    return paths


def make_pictures_folder(home, photos):
    """The user's Pictures: the photos, a PNG named in capitals, and files the form does not take."""
    pictures = os.path.join(home, "Pictures")
    os.makedirs(pictures)
    for path in photos:
        os.symlink(path, os.path.join(pictures, os.path.basename(path)))
    subprocess.run(["convert", "-size", "32x32", "xc:#c98b4f", os.path.join(pictures, "scan.PNG")],
                   check=True)
    for name in ("cursor.cur", "icon.ico", "bitmap.pbm", "notes.txt"):
        with open(os.path.join(pictures, name), "w") as handle:
            handle.write("not a photo\n")
    return {os.path.basename(path) for path in photos} | {"scan.PNG"}


def listed_files(app):
    """The file names the dialog's list shows."""
    files = app.find("photo-dialog-files")
    if files is None:
        return set()
    names = set()
    for index in range(files.childCount):
        try:
            name = files.getChildAtIndex(index).name
        except Exception:
            continue
        if re.fullmatch(r".+\.[A-Za-z]{3,4}", name or ""):
            names.add(name)
    return names


def memory(pid, field):
    """The process's resident memory (VmRSS) or its peak since the last reset (VmHWM), in MB."""
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1]) // 1024
    return None


def reset_peak(pid):
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as handle:
            handle.write("5")
    except OSError:
        pass


def requests_made(data):
    """How many requests the server holds beyond drafts waiting for their plan."""
    db = sqlite3.connect(f"file:{os.path.join(data, 'moxie.db')}?mode=ro", uri=True)
    try:
        return db.execute("SELECT COUNT(*) FROM requests WHERE status <> 'draft'").fetchone()[0]
    finally:
        db.close()


def request_row(app):
    for node in app.nodes():
        try:
            if node.description.startswith("custom-request-"):
                return node.name
        except Exception:
            continue
    return None


def main():
    moxie_binary, server_binary, out = sys.argv[1], sys.argv[2], sys.argv[3]
    if not os.environ.get("DISPLAY") or not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        print("no desktop with an accessibility bus")
        return 77
    os.makedirs(out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="custom-e2e.")
    server = Server(server_binary, os.path.join(work, "server-data"), free_port(),
                    ["--pace", "1.5"])
    appdata = os.path.join(work, "appdata")
    log = os.path.join(work, "moxie.log")
    # MOXIE_E2E_SCALE=2 runs it at twice the size, for a look at the screens.
    home = os.path.join(work, "home")
    env = dict(os.environ, APPDATA=appdata, HOME=home,
               QT_SCALE_FACTOR=os.environ.get("MOXIE_E2E_SCALE", "1"),
               QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
               MOXIE_API_BASE=f"http://127.0.0.1:{server.port}")
    moxie = Moxie(moxie_binary, env, log)
    photos = make_photos(work)
    offered = make_pictures_folder(home, photos)
    try:
        server.start()
        app = moxie.start()
        # Ordering starts with signing in, and goes on to the form afterwards.
        app.press("banner-custom")
        type_into(app, "account-phone", PHONE)
        app.press("account-send-code")
        code = wait_for("the code in the SMS outbox", server.codes)[-1]
        type_into(app, "account-code", code)
        app.press("account-login")
        app.get("custom-name")
        print("signed in from 立即定制: the form opened")

        type_into(app, "custom-name", "团子")
        app.press("custom-category-dog")
        time.sleep(0.5)
        screenshot(os.path.join(out, "custom-form-empty.png"))
        app.press("custom-add-photo")
        app.get("photo-dialog-file")
        try:
            wait_for("the Pictures folder's photos", lambda: listed_files(app) == offered, 10)
        except Failure:
            raise Failure(f"the dialog lists {sorted(listed_files(app))}, not {sorted(offered)}")
        print(f"the dialog opened in Pictures, listing {', '.join(sorted(offered))}")
        screenshot(os.path.join(out, "custom-dialog.png"))
        quoted = " ".join(f'"{path}"' for path in photos)
        type_into(app, "photo-dialog-file", quoted)
        before = memory(moxie.proc.pid, "VmRSS")
        reset_peak(moxie.proc.pid)
        app.press("photo-dialog-open")
        app.get("custom-photo-3", 60)
        print(f"resident memory {before} MB before the three 3000 x 4000 photos, "
              f"peak {memory(moxie.proc.pid, 'VmHWM')} MB while they were prepared")
        wait_for("the main button", lambda: app.get("custom-next").getState().contains(
            pyatspi.STATE_ENABLED), 30)
        if app.find("custom-add-photo") is not None:
            raise Failure("the add tile shows with three photos")
        time.sleep(0.5)
        screenshot(os.path.join(out, "custom-form.png"))
        print("three photos chosen in the file dialog and prepared")

        app.press("custom-next")
        app.get("plan-card-standard", 60)
        app.get("plan-selected")
        # Backing out of the plan screen makes nothing: the request waits for its plan.
        app.press("plan-back")
        app.get("custom-next")
        time.sleep(3)
        if requests_made(os.path.join(work, "server-data")):
            raise Failure("a request the user never confirmed went into production")
        app.press("custom-next")
        app.get("plan-selected", 60)
        app.press("plan-card-pro")
        app.wait_name("plan-selected", "已选 精致定制", 10)
        time.sleep(0.5)
        screenshot(os.path.join(out, "custom-plans.png"))
        app.press("plan-create")
        app.press("custom-view-mine")
        row = wait_for("the request on the mine page", lambda: request_row(app), 30)
        print(f"submitted: the mine page lists '{row}'")
        if "精致定制" not in row:
            raise Failure(f"the chosen plan 精致定制 is not on the request: '{row}'")
        uploads = os.path.join(work, "server-data", "uploads")
        stored = [f for _, _, files in os.walk(uploads) for f in files if f.endswith(".jpg")]
        if len(stored) != 3:
            raise Failure(f"the server holds {len(stored)} photos, not 3")

        # A person watches the page: the stage moves on by itself.
        seen = []

        def stage():
            time.sleep(0.7)
            name = request_row(app)
            if name and (not seen or seen[-1] != name):
                seen.append(name)
                print(f"  the request reads '{name}'")
                if "动作" in name and not os.path.exists(os.path.join(out, "custom-requests.png")):
                    screenshot(os.path.join(out, "custom-requests.png"))
            return name and name.endswith("已完成")

        wait_for("the request to be made", stage, 120, 0.5)
        if not any("参考图" in s for s in seen) and not any("动作" in s for s in seen):
            raise Failure(f"no production stage was seen: {seen}")

        banner = app.get("ready-adopt", 90)
        ready = wait_for("the announcement",
                         lambda: next((n.name for n in app.nodes() if re.fullmatch(
                             r"你的「团子」做好了", getattr(n, "name", "") or "")), None), 10)
        print(f"installed by itself and announced: {ready}")
        pets = os.path.join(appdata, "com.moxie", "moxie", "pets")
        installed = [d for d in os.listdir(pets) if d.startswith("custom-")]
        if len(installed) != 1:
            raise Failure(f"installed pets: {installed}")
        time.sleep(0.5)
        screenshot(os.path.join(out, "custom-ready.png"))
        press(banner)
        pet = installed[0]
        wait_for("the pet on the desktop", lambda: log_has(log, f"showing {pet} stand"), 120)
        print(f"换它陪我: {pet} stands on the desktop")
        time.sleep(1)
        screenshot(os.path.join(out, "custom-on-desktop.png"))
        moxie.stop()
        return 0
    except (Failure, subprocess.TimeoutExpired) as error:
        print(f"FAILED: {error}")
        screenshot(os.path.join(out, "custom-failure.png"))
        print(open(log, encoding="utf-8", errors="replace").read()[-4000:])
        return 1
    finally:
        if getattr(moxie, "proc", None) and moxie.proc.poll() is None:
            moxie.proc.kill()
            moxie.proc.wait()
        server.stop()


if __name__ == "__main__":
    sys.exit(main())
