"""The pet never covers the library: with the library in use, 布偶 standing right over its
退出程序 button, a person's click on the button (a real click at the button's place on screen,
found through AT-SPI) reaches the button and ends the app with status 0, instead of landing on
the pet that is always on top."""
import json
import os
import subprocess
import sys
import tempfile
import time

import pyatspi

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from atspi_driver import App, Failure, log_has, screenshot, visible_window, wait_for  # noqa: E402


def main():
    moxie = sys.argv[1]
    if not os.environ.get("DISPLAY"):
        print("no desktop")
        return 77
    out = os.environ.get("MOXIE_TEST_OUT") or tempfile.mkdtemp(prefix="pet-over-library-out.")
    os.makedirs(out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="pet-over-library-e2e.")
    appdata = os.path.join(work, "appdata")
    data = os.path.join(appdata, "com.moxie", "moxie")
    os.makedirs(data)
    with open(os.path.join(data, "settings.json"), "w") as settings:
        json.dump({"schema": 1, "currentPetId": "builtin-ragdoll",
                   "adoptedPetIds": ["builtin-ragdoll"]}, settings)
    env = dict(os.environ, APPDATA=appdata, QT_SCALE_FACTOR="1",
               MOXIE_API_BASE="http://127.0.0.1:9", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
               QT_ACCESSIBILITY="1")
    log = os.path.join(work, "moxie.log")
    proc = subprocess.Popen([moxie], env=env, stdout=open(log, "w"), stderr=subprocess.STDOUT)
    try:
        wait_for("布偶 on the desktop", lambda: log_has(log, "showing builtin-ragdoll stand"), 60)
        # A second start opens the running copy's library, as a person would open it.
        if subprocess.run([moxie], env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, timeout=30).returncode != 0:
            raise Failure("the second start failed")
        wait_for("the library", lambda: visible_window("萌栖"), 20)
        app = App(proc.pid)
        app.press("nav-mine")
        button = app.get("quit-app")
        box = button.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        x, y = box.x + box.width // 2, box.y + box.height // 2
        # The pet walks over the button: its body, 180 right of and 260 below its window's corner,
        # over the button's middle.
        pet = visible_window("moxie pet")
        subprocess.run(["xdotool", "windowmove", "--sync", pet, str(x - 180), str(y - 260)],
                       check=True)
        time.sleep(0.5)
        subprocess.run(["xdotool", "mousemove", str(x), str(y)], check=True)
        time.sleep(0.5)
        screenshot(os.path.join(out, "pet-over-library.png"))
        subprocess.run(["xdotool", "click", "1"], check=True)
        try:
            status = proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            raise Failure("the click on 退出程序 under the pet did not reach it")
        if status != 0:
            raise Failure(f"the app ended with status {status}")
        print("with the library in use, a click on 退出程序 where the pet stood reached it")
        return 0
    except (Failure, subprocess.TimeoutExpired) as error:
        print(f"FAILED: {error}")
        screenshot(os.path.join(out, "failure.png"))
        print(open(log, encoding="utf-8", errors="replace").read()[-3000:])
        return 1
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        subprocess.run(["xdotool", "mousemove", "0", "0"], check=False)


if __name__ == "__main__":
    sys.exit(main())
