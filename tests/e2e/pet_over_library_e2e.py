"""The pet never covers the library. Opened over the pet, the library in use sends 布偶 walking
aside to stand beside it; moved onto the pet, the same. Put right over its 退出程序 button where
it cannot step aside, the pet stands below the library: a person's click on the button (a real
click at the button's place on screen, found through AT-SPI) reaches it and ends the app with
status 0, instead of landing on the pet that is otherwise always on top."""
import json
import os
import subprocess
import sys
import tempfile
import time

import pyatspi

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from atspi_driver import App, Failure, log_has, screenshot, visible_window, wait_for  # noqa: E402


def geometry(window):
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], check=True,
                         capture_output=True, text=True).stdout
    values = dict(line.split("=", 1) for line in out.split())
    return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])


def clear_of(pet, library):
    """The pet's square beside the library; its sides, which the pet leaves empty, may lie over
    it by an eighth of its width."""
    x, _, width, _ = geometry(pet)
    left, _, span, _ = library
    slack = width // 8
    return x + width - slack <= left or x + slack >= left + span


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
        pet = visible_window("moxie pet")
        library_window = visible_window("萌栖")
        # Opened over the pet (it stands bottom right, the library centred), the library sends it
        # walking aside.
        library = geometry(library_window)
        start = geometry(pet)
        wait_for("the pet walking aside", lambda: log_has(log, "walking aside"), 15)
        wait_for("the pet beside the library", lambda: clear_of(pet, library), 15)
        if geometry(pet)[1] != start[1]:
            raise Failure(f"the pet left its line: {start} -> {geometry(pet)}")
        # The library moved onto it again: it walks aside once more.
        x, y, _, _ = geometry(library_window)
        subprocess.run(["xdotool", "windowmove", "--sync", library_window,
                        str(geometry(pet)[0] - 200), str(y)], check=True)
        library = geometry(library_window)
        wait_for("the pet beside the moved library", lambda: clear_of(pet, library), 15)
        screenshot(os.path.join(out, "pet-beside-library.png"))
        # Back where it was, with all of its buttons on screen: the pet makes room again.
        subprocess.run(["xdotool", "windowmove", "--sync", library_window, str(x), str(y)],
                       check=True)
        library = geometry(library_window)
        wait_for("the pet beside the library moved back", lambda: clear_of(pet, library), 15)
        app.press("nav-mine")
        button = app.get("quit-app")
        box = button.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        x, y = box.x + box.width // 2, box.y + box.height // 2
        # The pet walks over the button: its body, 180 right of and 260 below its window's corner,
        # over the button's middle.
        subprocess.run(["xdotool", "windowmove", "--sync", pet, str(x - 180), str(y - 260)],
                       check=True)
        time.sleep(0.5)
        subprocess.run(["xdotool", "mousemove", str(x), str(y)], check=True)
        # Resting over the library where the pet stands below it, the pointer points at the
        # library: the pet's panel stays away.
        time.sleep(1.5)
        screenshot(os.path.join(out, "pet-over-library.png"))
        if visible_window("moxie hud"):
            raise Failure("the pet's panel came up over the library in use")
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
