"""Sign-in end to end, as a person with a screen reader would do it: the real app and the real
moxie-server on the headless desktop, the library driven through AT-SPI. A code is asked for and
read from the server's SMS outbox; the chip then shows the masked phone and the mine page the
account; a restart keeps the sign-in; with the server stopped, sending a code says the network
failed and signing out still works; when the server is back a code can be had again. No log line
of the app carries the token, the code or the whole phone number."""
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from atspi_driver import App, Failure, screenshot, visible_window, wait_for  # noqa: E402

PHONE = "13800138000"
MASKED = "138****8000"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Server:
    def __init__(self, binary, data, port, extra=()):
        self.binary, self.data, self.port, self.extra = binary, data, port, list(extra)
        self.proc = None

    def start(self):
        self.log = open(os.path.join(os.path.dirname(self.data), "server.log"), "a")
        self.proc = subprocess.Popen([self.binary, "--data", self.data, "--port", str(self.port)]
                                     + self.extra, stdout=self.log, stderr=subprocess.STDOUT)
        wait_for("the server", self._answers, 20)

    def _answers(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                return True
        except OSError:
            return False

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(10)

    def codes(self):
        try:
            lines = open(os.path.join(self.data, "sms-outbox.txt"), encoding="utf-8").read()
        except OSError:
            return []
        return [line.split("\t")[1].strip() for line in lines.splitlines()
                if line.startswith(PHONE + "\t")]


class Moxie:
    def __init__(self, binary, env, log):
        self.binary, self.env, self.log = binary, env, log

    def start(self):
        self.out = open(self.log, "a")
        self.proc = subprocess.Popen([self.binary], env=self.env, stdout=self.out,
                                     stderr=subprocess.STDOUT)
        self.app = App(self.proc.pid)
        wait_for("the library window", lambda: visible_window("萌栖"))
        return self.app

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            if self.proc.wait(10) != 0:
                raise Failure("the app did not end cleanly")


def type_into(app, ident, text):
    app.get(ident).queryEditableText().setTextContents(text)


def main():
    moxie_binary, server_binary, out = sys.argv[1], sys.argv[2], sys.argv[3]
    if not os.environ.get("DISPLAY") or not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        print("no desktop with an accessibility bus")
        return 77
    os.makedirs(out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="account-e2e.")
    server = Server(server_binary, os.path.join(work, "server-data"), free_port())
    appdata = os.path.join(work, "appdata")
    log = os.path.join(work, "moxie.log")
    env = dict(os.environ, APPDATA=appdata, QT_SCALE_FACTOR="1",
               QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
               MOXIE_API_BASE=f"http://127.0.0.1:{server.port}")
    moxie = Moxie(moxie_binary, env, log)
    try:
        server.start()
        app = moxie.start()
        if app.get("account-chip").name != "登录":
            raise Failure("a fresh start is signed in")
        app.press("account-chip")
        type_into(app, "account-phone", PHONE)
        app.press("account-send-code")
        code = wait_for("the code in the SMS outbox", server.codes)[-1]
        app.wait_name("account-send-code", "60秒后重发", 5)
        # Said and ready for the code: the line confirms the send and the code field has the focus.
        wait_for("验证码已发送 on the message line", lambda: error_text(app) == "验证码已发送", 5)
        wait_for("the focus in the code field", lambda: app.focused() == "account-code", 5)
        type_into(app, "account-code", code)
        pressed = time.monotonic()
        app.press("account-login")
        app.wait_name("account-chip", MASKED)
        print(f"signed in: the chip shows {MASKED} "
              f"{(time.monotonic() - pressed) * 1000:.0f} ms after 登录 was pressed")
        app.press("nav-mine")
        app.get("account-sync")
        app.get("account-logout")
        time.sleep(0.6)
        screenshot(os.path.join(out, "library-mine-signed-in.png"))
        account_file = os.path.join(appdata, "com.moxie", "moxie", "account.json")
        token = json.load(open(account_file, encoding="utf-8"))["token"]
        if os.stat(account_file).st_mode & 0o077:
            raise Failure("account.json is readable by others")

        moxie.stop()
        app = moxie.start()
        app.wait_name("account-chip", MASKED)
        print("still signed in after a restart")

        server.stop()
        app.press("nav-mine")
        app.press("account-logout")
        app.wait_name("account-chip", "登录")
        if os.path.exists(account_file):
            raise Failure("account.json outlived signing out")
        print("signed out with the server down")
        app.press("account-chip")
        type_into(app, "account-phone", PHONE)
        app.press("account-send-code")
        wait_for("the offline message",
                 lambda: error_text(app) == "网络连接失败，请稍后再试", 30)
        print("with the server down, asking for a code says the network failed")
        server.start()
        before = len(server.codes())
        app.press("account-send-code")
        wait_for("a code from the server that came back", lambda: len(server.codes()) > before, 30)
        print("the server back: a code comes again")
        moxie.stop()

        text = open(log, encoding="utf-8", errors="replace").read()
        for secret, what in ((token, "token"), (code, "code"), (PHONE, "phone number")):
            if secret in text:
                raise Failure(f"the app's log carries the {what}")
        print("no log line carries the token, the code or the phone number")
        return 0
    except (Failure, subprocess.TimeoutExpired) as error:
        print(f"FAILED: {error}")
        screenshot(os.path.join(out, "account-failure.png"))
        print(open(log, encoding="utf-8", errors="replace").read()[-4000:])
        return 1
    finally:
        if getattr(moxie, "proc", None) and moxie.proc.poll() is None:
            moxie.proc.kill()
            moxie.proc.wait()
        server.stop()


def error_text(app):
    node = app.find("account-error")
    return node.name if node is not None else None


if __name__ == "__main__":
    sys.exit(main())
