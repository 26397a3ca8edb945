"""The library on a small screen, read through AT-SPI as a screen reader would: in both groups
every card's main button lies inside the window's client area as it opens, so the first row can be
seen and pressed without scrolling. Arguments: the app's process id, its window's X id and the
scale it is drawn at (AT-SPI gives Qt's logical pixels, X the screen's)."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from atspi_driver import App, Failure, showing, wait_for  # noqa: E402


def client_area(window):
    """The window's client area in screen pixels: x, y, width, height."""
    info = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True).stdout
    keys = {"Absolute upper-left X": 0, "Absolute upper-left Y": 1, "Width": 2, "Height": 3}
    area = [0, 0, 0, 0]
    for line in info.splitlines():
        key, _, value = line.strip().partition(":")
        if key in keys:
            area[keys[key]] = int(value)
    return area


def buttons(app, scale):
    out = {}
    for node in app.nodes():
        try:
            if node.description.startswith("pet-action-") and showing(node):
                extents = node.queryComponent().getExtents(0)
                out[node.description] = tuple(round(v * scale) for v in (
                    extents.x, extents.y, extents.width, extents.height))
        except Exception:
            continue
    return out


def main():
    pid, window, scale = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
    app = App(pid)
    left, top, width, height = client_area(window)
    for group, count in (("group-pets", 2), ("group-people", 1)):
        app.press(group)
        shown = wait_for(f"{count} cards in {group}", lambda: (b := buttons(app, scale)) and
                         len(b) >= count and b, 20)
        for ident, (x, y, w, h) in sorted(shown.items()):
            print(f"{ident}: ({x}, {y}) {w}x{h}")
            if x < left or y < top or x + w > left + width or y + h > top + height:
                raise Failure(f"{ident} reaches out of the window's client area "
                              f"({left}, {top}) {width}x{height}")
    print(f"every card's button is inside the client area ({left}, {top}) {width}x{height}")


if __name__ == "__main__":
    try:
        main()
    except Failure as error:
        print(f"FAILED: {error}")
        sys.exit(1)
