"""The pet's right-click menu where a person meets it: 布偶 at its place at the bottom of the
screen, the pointer resting on its body until the status panel shows, then a right-click. The
panel goes, and the menu opens with an entry other than 退出 nearest the pointer (near the bottom
of the screen it used to open above the pointer with 退出 right by it)."""
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from atspi_driver import Failure, log_has, screenshot, visible_window, wait_for  # noqa: E402


def geometry(window):
    info = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True).stdout
    value = {}
    for line in info.splitlines():
        for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"):
            if line.strip().startswith(key + ":"):
                value[key] = int(line.split(":")[1])
    return (value["Absolute upper-left X"], value["Absolute upper-left Y"], value["Width"],
            value["Height"])


def main():
    moxie = sys.argv[1]
    if not os.environ.get("DISPLAY"):
        print("no desktop")
        return 77
    out = os.environ.get("MOXIE_TEST_OUT") or tempfile.mkdtemp(prefix="pet-menu-out.")
    os.makedirs(out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="pet-menu-e2e.")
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
    subprocess.run(["xdotool", "mousemove", "0", "0"], check=False)
    proc = subprocess.Popen([moxie], env=env, stdout=open(log, "w"), stderr=subprocess.STDOUT)
    try:
        wait_for("布偶 on the desktop", lambda: log_has(log, "showing builtin-ragdoll stand"), 60)
        time.sleep(1)
        x, y, w, h = geometry(visible_window("moxie pet"))
        # The body's lower part, 70 pixels above the bottom of the screen's work area.
        px, py = x + w // 2, y + h - 70
        subprocess.run(["xdotool", "mousemove", str(px), str(py)], check=True)
        wait_for("the status panel under the resting pointer", lambda: visible_window("moxie hud"),
                 10)
        subprocess.run(["xdotool", "click", "3"], check=True)

        # A popup menu is not in the accessibility tree until an entry is chosen, so it is found
        # as the window system shows it: the app's visible window titled after the app that is
        # taller than the tray icon.
        def menu_window():
            ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(proc.pid)],
                                 capture_output=True, text=True).stdout.split()
            for window in ids:
                name = subprocess.run(["xdotool", "getwindowname", window],
                                      capture_output=True, text=True).stdout.strip()
                if name == "moxie" and geometry(window)[3] > 100:
                    return window
            return None

        menu = wait_for("the pet menu", menu_window, 10)
        time.sleep(0.3)
        screenshot(os.path.join(out, "pet-menu.png"))
        if visible_window("moxie hud"):
            raise Failure("the status panel stayed up under the menu")
        # Its six entries, 动作 声音 大小 隐藏 打开宠物库 退出, are of one height.
        entries = ["动作", "声音", "大小", "隐藏", "打开宠物库", "退出"]
        mx, my, mw, mh = geometry(menu)
        nearest = entries[max(0, min(5, (py - my) * 6 // mh))]
        if nearest == "退出":
            raise Failure(f"退出 is the entry nearest the pointer at ({px}, {py}): the menu "
                          f"is at ({mx}, {my}) {mw}x{mh}")
        print(f"the panel went and the menu opened with {nearest} nearest the pointer, "
              "not 退出")
        subprocess.run(["xdotool", "key", "Escape"], check=True)
        proc.terminate()
        if proc.wait(10) != 0:
            raise Failure("the app did not end cleanly")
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
