"""Usage events survive kills: the app's telemetry queue records numbered events while it sends
batches to the real moxie-server, and the test kills it with SIGKILL at random moments, again and
again. A last start sends what is left. The server must then hold every event whose number was
printed (its line was in the file), none twice, and none that was never recorded."""
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for(what, check, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.05)
    raise RuntimeError(f"timed out waiting for {what}")


def answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def main():
    writer, server_binary = sys.argv[1], sys.argv[2]
    kills = int(sys.argv[3]) if len(sys.argv) > 3 else 50
    work = tempfile.mkdtemp(prefix="telemetry-kill.")
    data, app_data = os.path.join(work, "server"), os.path.join(work, "app")
    port = free_port()
    base = f"http://127.0.0.1:{port}"
    # One device sends up to 100,000 events here, far past what one device may send in a day.
    server = subprocess.Popen([server_binary, "--data", data, "--port", str(port),
                               "--events-per-device-day", "0", "--events-per-address-hour", "0"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for("the server", lambda: answers(port), 20)
        rng = random.Random(20261216)
        printed, attempted, device = set(), set(), None
        for run in range(kills):
            first = run * 1_000_000
            count = 2000
            child = subprocess.Popen([writer, app_data, base, str(count), str(first)],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            time.sleep(rng.uniform(0.05, 0.6))
            child.send_signal(signal.SIGKILL)
            out, _ = child.communicate()
            for line in out.splitlines():
                if line.startswith("device "):
                    device = line.split()[1]
                elif line.strip():
                    printed.add(int(line))
            attempted.update(range(first, first + count))
        drain = subprocess.run([writer, app_data, base, "0", "0"], capture_output=True, text=True,
                               timeout=120)
        if drain.returncode != 0:
            print(f"FAILED: the last start did not send everything: {drain.stdout.strip()}")
            return 1
        secret = open(os.path.join(data, "admin.secret")).read().strip()
        request = urllib.request.Request(f"{base}/api/moxie/events?device_id={device}",
                                         headers={"X-Moxie-Admin": secret})
        with urllib.request.urlopen(request, timeout=10) as reply:
            stored = [event["props"]["seq"] for event in json.load(reply)["data"]]
        twice = len(stored) - len(set(stored))
        missing = printed - set(stored)
        foreign = set(stored) - attempted
        if twice or missing or foreign:
            print(f"FAILED: {twice} stored twice, {len(missing)} appended but lost "
                  f"(e.g. {sorted(missing)[:5]}), {len(foreign)} never recorded")
            return 1
        print(f"{kills} kills: {len(printed)} events appended whole, {len(stored)} on the server "
              f"({len(stored) - len(printed)} more whose number was not printed before the kill), "
              f"none twice")
        return 0
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait(10)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
