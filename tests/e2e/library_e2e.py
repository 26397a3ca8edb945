"""The library window on a first start, driven through AT-SPI as a person with a screen reader
would: adopting 布偶 puts the cat on the desktop, the tray brings the library back with 布偶 under
我领养的, 换它陪我 switches pets, the voice menu changes voice.json, and 退出程序 ends the app with
status 0. Screenshots of the pages go to the output folder."""
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from atspi_driver import (App, Failure, log_has, read_json, screenshot,  # noqa: E402
                          visible_window, wait_for)


def tray_icon():
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    in_panel = False
    for line in tree.splitlines():
        if '"panel": ("panel" "trayer")' in line:
            in_panel = True
            continue
        if in_panel and '"moxie"' in line:
            match = re.search(r"(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)", line)
            if match:
                w, h, x, y = map(int, match.groups())
                return x + w // 2, y + h // 2
    return None


def choose_voice(app, ident, position):
    app.press(ident)
    time.sleep(0.6)
    subprocess.run(["xdotool", "key"] + ["Down"] * position + ["Return"], check=True)


def main():
    moxie, out = sys.argv[1], sys.argv[2]
    if not os.environ.get("DISPLAY") or not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        print("no desktop with an accessibility bus")
        return 77
    os.makedirs(out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="library-e2e.")
    appdata = os.path.join(work, "appdata")
    log = os.path.join(work, "moxie.log")
    env = dict(os.environ, APPDATA=appdata, QT_SCALE_FACTOR=os.environ.get("QT_SCALE_FACTOR", "1"),
               QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_ACCESSIBILITY="1")
    with open(log, "w") as log_file:
        proc = subprocess.Popen([moxie], env=env, stdout=log_file, stderr=subprocess.STDOUT)
    try:
        app = App(proc.pid)
        # A first start with no data shows the library with the built-in pets to adopt.
        wait_for("the library window", lambda: visible_window("萌栖"))
        adopt = app.get("pet-action-builtin-ragdoll")
        if adopt.name != "带它回家":
            raise Failure(f"布偶's button reads {adopt.name!r}")
        app.get("pet-action-builtin-shiba")
        time.sleep(1.0)  # pictures arrive off the GUI thread
        screenshot(os.path.join(out, "library-discover-pets.png"))
        app.press("group-people")
        app.wait_name("pet-action-builtin-xiaoya", "带TA回家")
        time.sleep(1.0)
        screenshot(os.path.join(out, "library-discover-people.png"))
        app.press("group-pets")
        app.wait_name("pet-action-builtin-ragdoll", "带它回家")

        # The keyboard reaches every control in reading order, and Enter presses them.
        library = visible_window("萌栖")
        subprocess.run(["xdotool", "windowactivate", "--sync", library], check=False)
        # Where the round starts depends on whether the window gave its first control focus.
        order = []
        for _ in range(36):
            subprocess.run(["xdotool", "key", "Tab"], check=True)
            time.sleep(0.15)
            order.append(app.focused())
        if "nav-discover" in order:
            order = order[order.index("nav-discover"):]
        expected = ["nav-discover", "nav-mine", "invite-card", "group-pets", "group-people",
                    "account-chip", "banner-custom", "category-allPets", "category-other",
                    "voice-builtin-ragdoll", "pet-action-builtin-ragdoll", "voice-builtin-shiba",
                    "pet-action-builtin-shiba"]
        positions = [order.index(ident) if ident in order else -1 for ident in expected]
        if -1 in positions or positions != sorted(positions):
            raise Failure(f"Tab order {order}")
        for _ in range(30):
            if app.focused() == "group-people":
                break
            subprocess.run(["xdotool", "key", "shift+Tab"], check=True)
            time.sleep(0.15)
        subprocess.run(["xdotool", "key", "Return"], check=True)
        app.wait_name("pet-action-builtin-xiaoya", "带TA回家")
        subprocess.run(["xdotool", "key", "shift+Tab", "space"], check=True)
        app.wait_name("pet-action-builtin-ragdoll", "带它回家")
        print("Tab reaches every control in reading order; Enter and Space press them")

        app.press("pet-action-builtin-ragdoll")
        app.wait_name("pet-action-builtin-ragdoll", "陪伴中")
        wait_for("the cat on the desktop", lambda: visible_window("moxie pet"))
        wait_for("布偶 standing", lambda: log_has(log, "showing builtin-ragdoll stand"))
        print("adopted 布偶: the card reads 陪伴中 and the cat stands on the desktop")
        # A newcomer hears the pet they adopted, and sees it take a few steps at once.
        app.wait_name("voice-builtin-ragdoll", "声音：甜甜")
        wait_for("布偶's welcome stroll", lambda: log_has(log, "showing builtin-ragdoll walk"), 30)
        print("布偶 has its first voice and takes a stroll a moment after it arrived")

        # Closing the library hides it; the tray brings it back.
        library = visible_window("萌栖")
        subprocess.run(["xdotool", "windowactivate", "--sync", library, "key", "--clearmodifiers",
                        "alt+F4"], check=False)
        wait_for("the library to close", lambda: not visible_window("萌栖"))
        icon = wait_for("the tray icon", tray_icon)
        subprocess.run(["xdotool", "mousemove", str(icon[0]), str(icon[1])], check=True)
        time.sleep(0.3)
        subprocess.run(["xdotool", "click", "1"], check=True)
        wait_for("the library from the tray", lambda: visible_window("萌栖"))
        app.press("nav-mine")
        card = app.get("card-builtin-ragdoll")
        if card.name != "布偶":
            raise Failure(f"the mine page shows {card.name!r}")
        if app.find("card-builtin-shiba") is not None:
            raise Failure("柴柴 is under 我领养的 before it was adopted")
        time.sleep(0.8)
        screenshot(os.path.join(out, "library-mine.png"))
        print("reopened from the tray: 布偶 is under 我领养的")

        # Adopt 柴柴, then 换它陪我 on 布偶 switches back.
        app.press("nav-discover")
        app.press("pet-action-builtin-shiba")
        app.wait_name("pet-action-builtin-shiba", "陪伴中")
        wait_for("柴柴 on the desktop", lambda: log_has(log, "showing builtin-shiba stand"))
        app.wait_name("pet-action-builtin-ragdoll", "换它陪我")
        before = open(log, encoding="utf-8", errors="replace").read().count(
            "showing builtin-ragdoll stand")
        app.press("pet-action-builtin-ragdoll")
        app.wait_name("pet-action-builtin-ragdoll", "陪伴中")
        wait_for("布偶 back on the desktop", lambda: open(
            log, encoding="utf-8", errors="replace").read().count(
                "showing builtin-ragdoll stand") > before)
        print("换它陪我 switched the pet on the desktop")

        # The voice menu of a card writes the choice. Qt keeps popup menus out of the window tree,
        # so the menu opened through AT-SPI is used with the keyboard, as a screen reader user
        # would: it lists 静音, then the pet's voices.
        voices = os.path.join(appdata, "com.moxie", "moxie", "voice.json")
        choose_voice(app, "voice-builtin-ragdoll", 2)
        app.wait_name("voice-builtin-ragdoll", "声音：甜甜")
        wait_for("voice.json to name 甜甜",
                 lambda: (read_json(voices) or {}).get("builtin-ragdoll") == "sweet")
        choose_voice(app, "voice-builtin-ragdoll", 1)
        app.wait_name("voice-builtin-ragdoll", "声音：静音")
        wait_for("voice.json to mute 布偶",
                 lambda: (read_json(voices) or {}).get("builtin-ragdoll") == "off")
        print("the voice menu changed voice.json")

        # 退出程序 ends the app with status 0.
        app.press("nav-mine")
        app.press("quit-app")
        status = proc.wait(timeout=10)
        if status != 0:
            raise Failure(f"the app ended with status {status}")
        print("退出程序 ended the app with status 0")
        return 0
    except (Failure, subprocess.TimeoutExpired) as error:
        print(f"FAILED: {error}")
        screenshot(os.path.join(out, "failure.png"))
        print(open(log, encoding="utf-8", errors="replace").read()[-4000:])
        return 1
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


if __name__ == "__main__":
    sys.exit(main())
