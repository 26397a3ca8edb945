"""One copy per data folder: with 布偶 on the desktop, a second start of moxie on the same data
hands over to the running copy, whose library window comes up, and ends with status 0 without
touching the data; the library minimised, a start brings it back; after the running copy is
killed, the next start runs as usual."""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from atspi_driver import Failure, log_has, visible_window, wait_for  # noqa: E402


def app_starts(data):
    try:
        lines = open(os.path.join(data, "telemetry.jsonl"), encoding="utf-8").read().splitlines()
    except OSError:
        return 0
    return sum(1 for line in lines if '"app_start"' in line)


def main():
    moxie = sys.argv[1]
    if not os.environ.get("DISPLAY"):
        print("no desktop")
        return 77
    work = tempfile.mkdtemp(prefix="single-instance-e2e.")
    appdata = os.path.join(work, "appdata")
    data = os.path.join(appdata, "com.moxie", "moxie")
    os.makedirs(data)
    with open(os.path.join(data, "settings.json"), "w") as settings:
        json.dump({"schema": 1, "currentPetId": "builtin-ragdoll",
                   "adoptedPetIds": ["builtin-ragdoll"]}, settings)
    env = dict(os.environ, APPDATA=appdata, QT_SCALE_FACTOR="1",
               MOXIE_API_BASE="http://127.0.0.1:9")
    logs = [os.path.join(work, f"moxie-{n}.log") for n in range(4)]
    procs = []

    def start(n):
        out = open(logs[n], "w")
        procs.append(subprocess.Popen([moxie], env=env, stdout=out, stderr=subprocess.STDOUT))
        return procs[-1]

    try:
        first = start(0)
        wait_for("布偶 on the desktop", lambda: log_has(logs[0], "showing builtin-ragdoll stand"), 60)
        if visible_window("萌栖"):
            raise Failure("the library is open before anyone asked")
        starts = app_starts(data)

        second = start(1)
        status = second.wait(30)
        if status != 0:
            raise Failure(f"the second copy ended with {status}")
        wait_for("the running copy's library", lambda: visible_window("萌栖"), 20)
        if first.poll() is not None:
            raise Failure("the running copy ended")
        if app_starts(data) != starts:
            raise Failure("the second copy recorded a start in the running copy's data")
        if log_has(logs[1], "showing"):
            raise Failure("the second copy showed a pet")
        print("a second start handed over: the running copy's library came up, the second "
              "ended with 0 and touched nothing")

        library = visible_window("萌栖")
        subprocess.run(["xdotool", "windowminimize", "--sync", library], check=True)
        wait_for("the library minimised", lambda: not visible_window("萌栖"), 10)
        if start(2).wait(30) != 0:
            raise Failure("the copy started over a minimised library ended badly")
        wait_for("the minimised library back", lambda: visible_window("萌栖"), 20)
        print("the library minimised, a start brought it back")

        first.send_signal(signal.SIGKILL)
        first.wait(10)
        third = start(3)
        wait_for("布偶 after a killed copy",
                 lambda: log_has(logs[3], "showing builtin-ragdoll stand"), 60)
        if third.poll() is not None:
            raise Failure("the start after a killed copy ended")
        print("after the running copy was killed, the next start runs")
        third.send_signal(signal.SIGTERM)
        if third.wait(10) != 0:
            raise Failure("the copy did not end cleanly")
        return 0
    except (Failure, subprocess.TimeoutExpired) as error:
        print(f"FAILED: {error}")
        for log in logs:
            if os.path.exists(log):
                print(f"--- {os.path.basename(log)} ---")
                print(open(log, encoding="utf-8", errors="replace").read()[-2000:])
        return 1
    finally:
        for proc in procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        time.sleep(0.2)


if __name__ == "__main__":
    sys.exit(main())
