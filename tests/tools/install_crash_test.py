"""Crash safety of installs, measured: `moxiectl install` replaces one version of a pet with
another while the test kills it with SIGKILL at random moments, again and again. After every kill
the pets root holds the old version complete or the new one complete, never a mix or nothing, and
the next attempt completes. Prints how many kills hit each phase of the install."""
import hashlib
import http.server
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

PET = "paid-bunny"


def digest(path):
    with open(path, "rb") as handle:
        return hashlib.sha256(handle.read()).hexdigest()


def snapshot(folder):
    files = {}
    for top, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(top, name)
            files[os.path.relpath(path, folder)] = digest(path)
    return files


def delivery(version_folder, prefix):
    files = []
    for path, sha in sorted(snapshot(version_folder).items()):
        files.append({"path": path, "bytes": os.path.getsize(os.path.join(version_folder, path)),
                      "sha256": sha, "url": f"{prefix}/{path}"})
    return {"pet_id": PET, "files": files}


def main():
    moxiectl, source, kills = sys.argv[1], sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 200
    work = tempfile.mkdtemp(prefix="install-crash.")
    served = os.path.join(work, "served")
    versions = {}
    for name in ("v1", "v2"):
        folder = os.path.join(served, name)
        shutil.copytree(source, folder)
        definition = os.path.join(folder, "pet.json")
        pet = json.load(open(definition, encoding="utf-8"))
        pet["id"], pet["origin"], pet["blurb"] = PET, "paid", f"version {name}"
        json.dump(pet, open(definition, "w", encoding="utf-8"), ensure_ascii=False)
        with open(os.path.join(folder, "cover.png"), "ab") as cover:
            cover.write(name.encode())
        versions[name] = snapshot(folder)
        json.dump(delivery(folder, name), open(os.path.join(work, f"{name}.json"), "w"))

    class Quiet(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=served, **kwargs)

        def log_message(self, *args):
            pass

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
    httpd.handle_error = lambda request, address: None  # a killed client breaks its pipe
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{httpd.server_address[1]}/"
    root = os.path.join(work, "pets")

    def install(name):
        return subprocess.Popen([moxiectl, "install", os.path.join(work, f"{name}.json"),
                                 "--base", base, "--pets-root", root],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def installed():
        folder = os.path.join(root, PET)
        if not os.path.isdir(folder):
            return None
        found = snapshot(folder)
        for name, files in versions.items():
            if found == files:
                return name
        return "broken"

    def phase(target):
        staging = os.path.join(root, ".downloading", PET)
        if installed() == target:
            return "switched"
        if not os.path.isdir(staging):
            return "starting"
        staged = snapshot(staging)
        if any(path.endswith(".part") for path in staged):
            return "downloading"
        if staged == versions[target]:
            return "staged, before the switch"
        return "downloading" if staged else "starting"

    if install("v1").wait() != 0 or installed() != "v1":
        print("FAILED: the first install did not complete")
        return 1
    started = time.monotonic()
    if install("v2").wait() != 0 or installed() != "v2":
        print("FAILED: a second version did not install")
        return 1
    span = time.monotonic() - started
    current = "v2"
    rng = random.Random(20261216)
    phases = {}
    for i in range(kills):
        target = "v1" if current == "v2" else "v2"
        child = install(target)
        time.sleep(rng.uniform(0, span * 1.1))
        child.send_signal(signal.SIGKILL)
        child.wait()
        state = installed()
        if state not in (current, target):
            print(f"FAILED: after kill {i + 1} the pet is {state or 'gone'}")
            return 1
        hit = phase(target)
        phases[hit] = phases.get(hit, 0) + 1
        if install(target).wait() != 0 or installed() != target:
            print(f"FAILED: the attempt after kill {i + 1} did not complete")
            return 1
        current = target
    httpd.shutdown()
    shutil.rmtree(work, ignore_errors=True)
    summary = ", ".join(f"{count} {name}" for name, count in sorted(phases.items()))
    print(f"{kills} kills, every one leaving a complete version and the next attempt completing "
          f"(install takes {span * 1000:.0f} ms; phases hit: {summary})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
