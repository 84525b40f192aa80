"""Shows a picture on the root window of DISPLAY and records the pointer buttons and keys that
reach it, one JSON line per event on standard output: {"type": "button", "button": 1, "x": 10,
"y": 20} or {"type": "key", "keysym": 113}. Prints {"type": "ready"} once the picture is shown
and it listens. Ends on SIGTERM.

Usage: x_input_recorder.py PICTURE (any format PIL reads, the screen's size)"""
import json
import sys

from PIL import Image
from Xlib import X, display

ROWS_PER_REQUEST = 64  # keeps each request below the core protocol's size limit


def show(screen, path):
    """The picture as the root window's background, drawn into a pixmap of this client."""
    info = screen.screen()
    root = info.root
    picture = Image.open(path).convert("RGB")
    width, height = picture.size
    pixmap = root.create_pixmap(width, height, info.root_depth)
    gc = pixmap.create_gc()
    # ZPixmap at depth 24 on a little-endian server: blue, green, red, pad.
    data = picture.tobytes("raw", "BGRX")
    for top in range(0, height, ROWS_PER_REQUEST):
        rows = min(ROWS_PER_REQUEST, height - top)
        pixmap.put_image(gc, 0, top, width, rows, X.ZPixmap, info.root_depth, 0,
                         data[top * width * 4:(top + rows) * width * 4])
    root.change_attributes(background_pixmap=pixmap)
    root.clear_area(0, 0, width, height)


def main():
    screen = display.Display()
    root = screen.screen().root
    show(screen, sys.argv[1])
    root.change_attributes(event_mask=X.ButtonPressMask | X.KeyPressMask)
    screen.sync()
    print(json.dumps({"type": "ready"}), flush=True)
    while True:
        event = screen.next_event()
        if event.type == X.ButtonPress:
            record = {"type": "button", "button": event.detail, "x": event.root_x, "y": event.root_y}
        elif event.type == X.KeyPress:
            record = {"type": "key", "keysym": screen.keycode_to_keysym(event.detail, 0)}
        else:
            continue
        print(json.dumps(record), flush=True)


if __name__ == "__main__":
    sys.exit(main())
