"""Two computers, one account, end to end: two copies of the real app with their own data folders
(the second on a headless display of its own), signed in to one account on the real moxie-server,
driven through AT-SPI as people would. 柴柴 adopted and a voice chosen on the first show on the
second after it signs in; feeding 柴柴 on the second (its status panel's 喂食) raises the
statistics the first has after its sync; a voice chosen on the first while the server is down and
a meal given on the second meanwhile both survive: after the server is back each computer has the
other's edit."""
import json
import os
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from account_e2e import PHONE, MASKED, Moxie, Server, free_port, type_into  # noqa: E402
from atspi_driver import App, Failure, log_has, read_json, screenshot, wait_for  # noqa: E402

PET = "builtin-shiba"


def start_display():
    """A second headless X display for the second computer."""
    read_end, write_end = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24",
                             "-nolisten", "tcp"], pass_fds=(write_end,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read_end, 16)
        if not chunk:
            raise Failure("Xvfb did not start")
        number += chunk
    os.close(read_end)
    return proc, ":" + number.decode().strip()


class Computer:
    """One copy of the app with its own data folder on a display."""

    def __init__(self, name, binary, work, port, display):
        self.name, self.display = name, display
        self.appdata = os.path.join(work, name)
        self.data = os.path.join(self.appdata, "com.moxie", "moxie")
        self.log = os.path.join(work, name + ".log")
        env = dict(os.environ, APPDATA=self.appdata, DISPLAY=display, QT_SCALE_FACTOR="1",
                   QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                   MOXIE_API_BASE=f"http://127.0.0.1:{port}")
        self.moxie = Moxie(binary, env, self.log)

    def start(self):
        self.out = open(self.log, "a")
        self.moxie.proc = subprocess.Popen([self.moxie.binary], env=self.moxie.env,
                                           stdout=self.out, stderr=subprocess.STDOUT)
        self.app = App(self.moxie.proc.pid)
        self.app.get("nav-mine", 30)
        return self.app

    def x(self, *args):
        return subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=self.display),
                              capture_output=True, text=True).stdout.strip()

    def window(self, title):
        ids = self.x("search", "--onlyvisible", "--name", f"^{title}$").split()
        return ids[0] if ids else None

    def geometry(self, window):
        out = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True,
                             env=dict(os.environ, DISPLAY=self.display)).stdout
        values = {}
        for line in out.splitlines():
            line = line.strip()
            for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"):
                if line.startswith(key + ":"):
                    values[key] = int(line.split(":")[1])
        return (values["Absolute upper-left X"], values["Absolute upper-left Y"],
                values["Width"], values["Height"])

    def clear_the_way(self, px, py):
        """The pet stands below the library while it is in use: as a person would, moves the
        library up out of the way when it lies over the point of the pet to rest on."""
        library = self.window("萌栖")
        if not library:
            return False
        lx, ly, lw, lh = self.geometry(library)
        if not (lx <= px < lx + lw and ly <= py < ly + lh):
            return False
        self.x("windowmove", "--sync", library, str(lx), str(py - 60 - lh))
        return True

    def sign_in(self, server):
        before = len(server.codes())
        self.app.press("account-chip")
        type_into(self.app, "account-phone", PHONE)
        self.app.press("account-send-code")
        codes = wait_for("a code in the SMS outbox", lambda: len(server.codes()) > before and
                         server.codes())
        type_into(self.app, "account-code", codes[-1])
        self.app.press("account-login")
        self.app.wait_name("account-chip", MASKED)

    def last_sync(self):
        return (read_json(os.path.join(self.data, "sync_meta.json")) or {}).get("lastSyncAt", 0)

    def sync(self):
        """Presses 立即同步 and waits until a sync has ended well."""
        before = self.last_sync()
        self.app.press("nav-mine")
        self.app.press("account-sync")
        wait_for(f"a sync on {self.name}", lambda: self.last_sync() > before, 30)

    def stats(self):
        return (read_json(os.path.join(self.data, "stats.json")) or {}).get("pets", {}).get(PET)

    def voice(self):
        return (read_json(os.path.join(self.data, "voice.json")) or {}).get(PET)

    def choose_voice(self, position):
        # Qt keeps popup menus out of the window tree: opened through AT-SPI, used with keys.
        self.app.press("voice-" + PET)
        time.sleep(0.6)
        self.x("key", *(["Down"] * position), "Return")

    def feed(self, probe, pets):
        """Rests the pointer on the pet, then presses 喂食 on its status panel."""
        pet = wait_for(f"the pet on {self.name}", lambda: self.window("moxie pet"), 60)
        x, y, _, _ = self.geometry(pet)
        if self.clear_the_way(x + 180, y + 260):
            # The pet may walk aside from where the library now is: wait until it stands.
            def settled():
                nonlocal x, y
                before = (x, y)
                time.sleep(0.5)
                x, y, _, _ = self.geometry(pet)
                return (x, y) == before
            wait_for(f"the pet standing on {self.name}", settled, 20)
        self.x("mousemove", "0", "0")
        time.sleep(0.5)
        self.x("mousemove", str(x + 180), str(y + 260))
        hud = wait_for(f"the status panel on {self.name}", lambda: self.window("moxie hud"), 10)
        time.sleep(0.5)
        hx, hy, _, _ = self.geometry(hud)
        bx, by = subprocess.run([probe, os.path.join(pets, PET), "feed"], capture_output=True,
                                text=True, check=True).stdout.split()
        self.x("mousemove", str(hx + int(bx)), str(hy + int(by)))
        time.sleep(0.8)
        before = (self.stats() or {}).get("todayInteractions", 0)
        self.x("click", "1")
        wait_for(f"柴柴 fed on {self.name}",
                 lambda: (self.stats() or {}).get("todayInteractions", 0) > before, 10)
        self.x("mousemove", "0", "0")

    def stop(self):
        self.moxie.stop()


def main():
    moxie_binary, server_binary, probe, pets, out = sys.argv[1:6]
    if not os.environ.get("DISPLAY") or not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        print("no desktop with an accessibility bus")
        return 77
    os.makedirs(out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="sync-e2e.")
    server = Server(server_binary, os.path.join(work, "server-data"), free_port())
    display, second_display = None, None
    first = second = None
    try:
        display, second_display = start_display()
        server.start()
        first = Computer("first", moxie_binary, work, server.port, os.environ["DISPLAY"])
        second = Computer("second", moxie_binary, work, server.port, second_display)

        # The first computer: sign in, adopt 柴柴, choose its voice 元气, sync.
        app = first.start()
        code_sent = time.monotonic()
        first.sign_in(server)
        app.press("nav-discover")
        app.press("pet-action-" + PET)
        app.wait_name("pet-action-" + PET, "陪伴中", 90)
        first.choose_voice(2)
        wait_for("voice.json to name 元气", lambda: first.voice() == "bright")
        first.sync()
        print("first: signed in, 柴柴 adopted with the voice 元气, synced")

        # The second computer signs in once the server lets the phone have another code.
        second.start()
        time.sleep(max(0.0, 62 - (time.monotonic() - code_sent)))
        second.sign_in(server)
        wait_for("柴柴 on the second computer", lambda: log_has(second.log, f"showing {PET} stand"),
                 120)
        state = read_json(os.path.join(second.data, "settings.json")) or {}
        if state.get("currentPetId") != PET:
            raise Failure(f"the second computer's library: {state}")
        wait_for("the voice on the second computer", lambda: second.voice() == "bright", 10)
        second.app.press("nav-discover")
        second.app.wait_name("voice-" + PET, "声音：元气", 10)
        print("second: signed in and has 柴柴 as its companion, voice 元气")

        # Feeding on the second raises what the first has after its sync.
        before = first.stats()
        second.feed(probe, pets)
        fed = second.stats()
        second.sync()
        first.sync()
        after = first.stats()
        if after["todayInteractions"] != fed["todayInteractions"] or \
                round(after["intimacy"]) != round(fed["intimacy"]):
            raise Failure(f"the first computer's 柴柴: {after}, fed on the second: {fed}")
        if round(after["intimacy"]) <= round(before["intimacy"]):
            raise Failure(f"intimacy did not rise on the first: {before} -> {after}")
        print(f"fed on the second: the first has intimacy {after['intimacy']:.0f} and "
              f"{after['todayInteractions']} interaction(s) today after its sync")
        subprocess.run(["import", "-display", second_display, "-window", "root",
                        os.path.join(out, "second-computer.png")], check=False)

        # Edits made while the other is cut off from the server.
        server.stop()
        first.choose_voice(1)
        wait_for("voice.json to mute 柴柴", lambda: first.voice() == "off")
        first.app.press("nav-mine")
        first.app.press("account-sync")
        wait_for("the failed sync in the log", lambda: log_has(first.log, "sync failed"), 30)
        server.start()
        second.feed(probe, pets)
        fed = second.stats()
        second.sync()
        first.sync()
        second.sync()
        if first.stats()["todayInteractions"] != fed["todayInteractions"]:
            raise Failure(f"the second's meal is lost on the first: {first.stats()} vs {fed}")
        if second.voice() != "off":
            raise Failure(f"the first's voice is lost on the second: {second.voice()}")
        print("edits made while the server was down survive on both computers")

        # The first computer's usage events reached the server, the one recorded offline too.
        device = read_json(os.path.join(first.data, "device.json"))["deviceId"]
        secret = open(os.path.join(work, "server-data", "admin.secret")).read().strip()
        wanted = {"app_start", "login", "pet_adopt", "voice_change"}

        def events():
            request = urllib.request.Request(
                f"http://127.0.0.1:{server.port}/api/moxie/events?device_id={device}",
                headers={"X-Moxie-Admin": secret})
            with urllib.request.urlopen(request, timeout=5) as reply:
                return json.load(reply)["data"]

        def arrived():
            names = [event["name"] for event in events()]
            voices = [event.get("props", {}).get("voice") for event in events()
                      if event["name"] == "voice_change"]
            return wanted <= set(names) and "off" in voices and names
        names = wait_for("the first computer's events on the server", arrived, 90, 2)
        print(f"the server holds the first computer's events: {sorted(set(names))}")
        screenshot(os.path.join(out, "first-computer.png"))
        first.stop()
        second.stop()
        return 0
    except (Failure, subprocess.TimeoutExpired, KeyError, TypeError) as error:
        print(f"FAILED: {error!r}")
        screenshot(os.path.join(out, "sync-failure.png"))
        if second_display is not None:
            subprocess.run(["import", "-display", second_display, "-window", "root",
                            os.path.join(out, "sync-failure-second.png")], check=False)
        for computer in (first, second):
            if computer is not None:
                print(f"--- {computer.name} ---")
                print(open(computer.log, encoding="utf-8", errors="replace").read()[-3000:])
        return 1
    finally:
        for computer in (first, second):
            proc = getattr(getattr(computer, "moxie", None), "proc", None)
            if proc is not None and proc.poll() is None:
                proc.kill()
                proc.wait()
        server.stop()
        if display is not None:
            display.terminate()
            display.wait()


if __name__ == "__main__":
    sys.exit(main())
