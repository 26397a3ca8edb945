"""The Debian packages as a person installs them: moxie and moxie-server as scripts/package makes
them (build/package, which the test command makes first), installed with apt, the installed app started on the headless desktop with a fresh HOME
(its library comes up, 布偶 is adopted through AT-SPI and stands on the desktop), the installed
server started and signed in against; then both packages purged, also when the test fails, and
no file of theirs left. Needs root, as CI runs: skipped otherwise."""
import glob
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from atspi_driver import App, Failure, visible_window, wait_for  # noqa: E402

PHONE = "13800138000"
MASKED = "138****8000"
PACKAGES = ["moxie", "moxie-server"]


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def run(*command, **options):
    return subprocess.run(list(command), check=True, text=True, capture_output=True, **options)


def owned_files(package):
    listing = run("dpkg", "-L", package).stdout.splitlines()
    return [path for path in listing if path and not os.path.isdir(path)]


def purge():
    subprocess.run(["apt-get", "purge", "-y", "-q", *PACKAGES], capture_output=True, text=True,
                   env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def main():
    packages, out = sys.argv[1], sys.argv[2]
    if os.geteuid() != 0:
        print("skipped: installing packages needs root (CI runs the tests as root)")
        return 77
    if not os.environ.get("DISPLAY") or not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        print("no desktop with an accessibility bus")
        return 77
    installed = [p for p in PACKAGES if subprocess.run(["dpkg", "-s", p],
                                                       capture_output=True).returncode == 0]
    if installed:
        raise Failure(f"already installed on this machine: {installed}; not touching them")
    debs = sorted(glob.glob(os.path.join(packages, "*.deb")))
    if len(debs) != len(PACKAGES):
        print(f"no packages in {packages}: scripts/package makes them")
        return 77
    os.makedirs(out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="package-e2e.")
    print("packages:", ", ".join(f"{os.path.basename(d)} {os.path.getsize(d) / 1e6:.1f} MB"
                                 for d in debs))
    processes = []
    files = []
    try:
        run("apt-get", "install", "-y", "-q", *[os.path.abspath(d) for d in debs],
            env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        for package in PACKAGES:
            files += owned_files(package)
            size = run("dpkg-query", "-W", "-f=${Installed-Size}", package).stdout
            print(f"{package}: installed size {int(size) / 1024:.1f} MB, {len(owned_files(package))} files")

        port = free_port()
        server_data = os.path.join(work, "server-data")
        server_log = open(os.path.join(work, "server.log"), "w")
        server = subprocess.Popen(["/usr/bin/moxie-server", "--data", server_data, "--port",
                                   str(port)], stdout=server_log, stderr=subprocess.STDOUT)
        processes.append(server)

        def answers():
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                    return True
            except OSError:
                return False
        wait_for("the installed server", answers, 20)

        home = os.path.join(work, "home")
        os.makedirs(home)
        env = {k: v for k, v in os.environ.items() if k not in ("APPDATA", "XDG_CONFIG_HOME",
                                                                "XDG_DATA_HOME")}
        env.update(HOME=home, QT_SCALE_FACTOR="1", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                   MOXIE_API_BASE=f"http://127.0.0.1:{port}")
        log = open(os.path.join(work, "moxie.log"), "w")
        moxie = subprocess.Popen(["moxie"], env=env, stdout=log, stderr=subprocess.STDOUT)
        processes.append(moxie)
        app = App(moxie.pid)
        wait_for("the installed app's library", lambda: visible_window("萌栖"), 60)
        app.press("pet-action-builtin-ragdoll")
        wait_for("布偶 on the desktop", lambda: visible_window("moxie pet"), 60)
        print("the installed app: the library came up and 布偶 was adopted")

        app.press("account-chip")
        app.get("account-phone").queryEditableText().setTextContents(PHONE)
        app.press("account-send-code")

        def codes():
            try:
                lines = open(os.path.join(server_data, "sms-outbox.txt"), encoding="utf-8").read()
            except OSError:
                return []
            return [line.split("\t")[1].strip() for line in lines.splitlines()
                    if line.startswith(PHONE + "\t")]
        code = wait_for("the code in the installed server's outbox", codes)[-1]
        app.get("account-code").queryEditableText().setTextContents(code)
        app.press("account-login")
        app.wait_name("account-chip", MASKED)
        print("signed in against the installed server")
        for process in processes:
            process.send_signal(signal.SIGTERM)
            process.wait(15)
        processes.clear()
    finally:
        for process in processes:
            if process.poll() is None:
                process.kill()
                process.wait()
        purge()
        shutil.rmtree(work, ignore_errors=True)
    left = [path for path in files if os.path.lexists(path)]
    # The folders that are the packages' own, walked: nothing written there at run time either.
    own = ["/usr/lib/moxie", "/usr/lib/moxie-server", "/usr/share/doc/moxie",
           "/usr/share/doc/moxie-server", "/var/lib/moxie-server"]
    for folder in own:
        for root, dirs, names in os.walk(folder):
            left += [os.path.join(root, name) for name in dirs + names]
        if os.path.lexists(folder):
            left.append(folder)
    if left:
        raise Failure(f"left after purging: {sorted(set(left))[:20]}")
    print(f"purged: none of the {len(files)} files of the two packages is left, "
          f"nor anything in their own folders")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failure as failure:
        print(f"FAILED: {failure}")
        sys.exit(1)
