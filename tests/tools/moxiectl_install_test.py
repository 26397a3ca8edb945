"""`moxiectl install` against a file host on 127.0.0.1 that behaves, hands out plain http addresses
under an https base, lies about sizes, cuts bodies and crawls. Each case checks the exit status,
the message (moxiectl's own or its log's), what the host was asked for and that nothing partial
is left in the pets root."""
import hashlib
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

PET = "paid-bunny"


class Host(http.server.ThreadingHTTPServer):
    """Serves /<behaviour>/<path> from the pet folder; every request is counted."""

    daemon_threads = True

    def __init__(self, folder):
        super().__init__(("127.0.0.1", 0), Handler)
        self.folder = folder
        self.asked = []
        self.lock = threading.Lock()

    def handle_error(self, request, address):
        pass  # a client that gives up breaks its pipe

    def base(self):
        return f"http://127.0.0.1:{self.server_address[1]}"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with self.server.lock:
            self.server.asked.append(self.path)
        _, behaviour, path = self.path.split("/", 2)
        body = open(os.path.join(self.server.folder, path), "rb").read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        # "huge" declares 287 MB, far past what the list says; the others the body's own length.
        self.send_header("Content-Length", str(287_000_000 if behaviour == "huge" else len(body)))
        self.end_headers()
        self.close_connection = behaviour != "good"
        if behaviour == "good":
            self.wfile.write(body)
        elif behaviour == "huge":
            for _ in range(32):  # 2 MiB, then it breaks off
                self.wfile.write(b"z" * 65536)
        elif behaviour == "cut":
            self.wfile.write(body[: len(body) // 2])
        elif behaviour == "crawl":
            # A byte every 5 s, well within the limit between pieces. It gives up after 120 s, so
            # a client with no minimum rate fails here on a short body rather than hanging.
            for byte in body[:24]:
                self.wfile.write(bytes([byte]))
                self.wfile.flush()
                time.sleep(5)


def digest(path):
    with open(path, "rb") as handle:
        return hashlib.sha256(handle.read()).hexdigest()


def delivery(folder, prefix):
    files = []
    for top, _, names in os.walk(folder):
        for name in sorted(names):
            full = os.path.join(top, name)
            path = os.path.relpath(full, folder)
            files.append({"path": path, "bytes": os.path.getsize(full), "sha256": digest(full),
                          "url": f"{prefix}/{path}"})
    return {"pet_id": PET, "files": sorted(files, key=lambda f: f["path"])}


def leftovers(root):
    """Every file under the pets root whose name says it was cut short."""
    found = []
    for top, _, names in os.walk(root):
        found += [os.path.join(top, name) for name in names if name.endswith(".part")]
    return found


def main():
    moxiectl, source = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="moxiectl-install.")
    folder = os.path.join(work, "pet")
    shutil.copytree(source, folder)
    definition = os.path.join(folder, "pet.json")
    pet = json.load(open(definition, encoding="utf-8"))
    pet["id"], pet["origin"] = PET, "paid"
    json.dump(pet, open(definition, "w", encoding="utf-8"), ensure_ascii=False)

    host = Host(folder)
    threading.Thread(target=host.serve_forever, daemon=True).start()
    failures = []

    def install(name, document, base, expect_status, expect_message, expect_asked):
        root = os.path.join(work, name)
        path = os.path.join(work, f"{name}.json")
        json.dump(document, open(path, "w"))
        with host.lock:
            host.asked.clear()
        problems = []
        # A guard against a hang only: every case ends on its own well before it.
        try:
            done = subprocess.run([moxiectl, "install", path, "--base", base, "--pets-root", root],
                                  capture_output=True, text=True, timeout=150)
            status, output = done.returncode, done.stderr + done.stdout
        except subprocess.TimeoutExpired as hung:
            status, output = None, f"still running after {hung.timeout} s"
        with host.lock:
            asked = sorted(host.asked)
        if status != expect_status:
            problems.append(f"exit {status}, expected {expect_status}")
        if expect_message not in output:
            problems.append(f"no '{expect_message}' in: ...{output.strip()[-300:]}")
        if expect_asked is not None and asked != sorted(expect_asked):
            problems.append(f"the host was asked for {asked}")
        if leftovers(root):
            problems.append(f"partial files left: {leftovers(root)}")
        if expect_status != 0 and os.path.exists(os.path.join(root, PET)):
            problems.append("a pet was installed")
        if problems:
            failures.append(f"{name}: " + "; ".join(problems))
        print(f"{name}: {'FAILED' if problems else 'ok'}")

    good = delivery(folder, f"{host.base()}/good")
    every = [f"/good/{f['path']}" for f in good["files"]]

    # Under an https base the plain http addresses the list names are not asked at all.
    install("https base, http files", good, "https://127.0.0.1:9/", 1,
            "--base is https and not every file address is; nothing fetched", [])
    # Under an http base (local use) they install as always.
    install("http base, http files", good, host.base() + "/", 0, f"{PET} installed", every)

    # A list that claims more than a pet may hold is refused before anything is asked.
    lying = json.loads(json.dumps(good))
    lying["files"][0]["bytes"] = 287_000_000
    install("list claims 287 MB", lying, host.base() + "/", 1,
            "MiB for a file or 256 MiB for the pet; nothing fetched", [])

    # Hosts that misbehave on the first file: the attempt ends there, and what came of it goes.
    first = good["files"][0]["path"]
    for behaviour, reason in [("huge", "long body"), ("cut", "short body"),
                              ("crawl", "too slow")]:
        install(f"host {behaviour}", delivery(folder, f"{host.base()}/{behaviour}"),
                host.base() + "/", 1, reason, [f"/{behaviour}/{first}"])

    host.shutdown()
    shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
