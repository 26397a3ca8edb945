"""Drives the app's windows through AT-SPI, the interface screen readers use: controls are found
by their identifier (the accessible description) and pressed through their actions, never by
screen coordinates."""
import json
import os
import subprocess
import time

import pyatspi


class Failure(Exception):
    pass


def wait_for(what, probe, limit=20.0, step=0.1):
    """Returns probe()'s first true value within `limit` seconds; fails naming `what`."""
    end = time.monotonic() + limit
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > end:
            raise Failure(f"timed out waiting for {what}")
        time.sleep(step)


def showing(node):
    try:
        return node.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return False


class App:
    """The accessible tree of one running process."""

    def __init__(self, pid, limit=30.0):
        self.pid = pid
        self.root = wait_for("the app on the accessibility bus", self._find_root, limit, 0.2)

    def _find_root(self):
        desktop = pyatspi.Registry.getDesktop(0)
        for app in desktop:
            try:
                if app is not None and app.get_process_id() == self.pid:
                    return app
            except Exception:
                continue
        return None

    def nodes(self):
        out = []

        def walk(node, depth):
            if node is None or depth > 40:
                return
            out.append(node)
            try:
                children = list(node)
            except Exception:
                return
            for child in children:
                walk(child, depth + 1)

        walk(self.root, 0)
        return out

    def find(self, ident, only_showing=True):
        for node in self.nodes():
            try:
                if node.description == ident and (not only_showing or showing(node)):
                    return node
            except Exception:
                continue
        return None

    def find_named(self, name, roles, only_showing=True):
        for node in self.nodes():
            try:
                if node.name == name and node.getRoleName() in roles and (
                        not only_showing or showing(node)):
                    return node
            except Exception:
                continue
        return None

    def focused(self):
        for node in self.nodes():
            try:
                if node.getState().contains(pyatspi.STATE_FOCUSED) and node.description:
                    return node.description
            except Exception:
                continue
        return None

    def get(self, ident, limit=20.0):
        return wait_for(f"'{ident}'", lambda: self.find(ident), limit)

    def press(self, ident, limit=20.0):
        node = self.get(ident, limit)
        press(node)
        return node

    def name_of(self, ident):
        node = self.find(ident)
        return node.name if node is not None else None

    def wait_name(self, ident, name, limit=30.0):
        return wait_for(f"'{ident}' to read {name!r} (reads {self.name_of(ident)!r})",
                        lambda: self.name_of(ident) == name, limit)


def press(node):
    action = node.queryAction()
    for i in range(action.nActions):
        if action.getName(i) in ("Press", "press", "click", "Click", "Toggle", "toggle"):
            action.doAction(i)
            return
    action.doAction(0)


def visible_window(name):
    result = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{name}$"],
                            capture_output=True, text=True)
    ids = result.stdout.split()
    return ids[0] if ids else None


def screenshot(path):
    subprocess.run(["import", "-window", "root", path], check=False,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def read_json(path):
    try:
        with open(path, encoding="utf-8") as handle:
            return json.load(handle)
    except (OSError, ValueError):
        return None


def log_has(path, text):
    try:
        with open(path, encoding="utf-8", errors="replace") as handle:
            return text in handle.read()
    except OSError:
        return False


def env_with(**extra):
    env = dict(os.environ)
    env.update(extra)
    return env
