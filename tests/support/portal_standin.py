#!/usr/bin/python3
"""A stand-in of the desktop portal's screenshot service for the tests.

    portal_standin.py BUS_ADDRESS MODE PICTURE FOLDER

It owns org.freedesktop.portal.Desktop on the bus at BUS_ADDRESS and answers
org.freedesktop.portal.Screenshot.Screenshot as the portal does: the call returns the request
handle built from the caller's unique name and its handle_token, and the Response signal follows
on that handle. MODE says how it answers:

  answer   copies PICTURE to a new file in FOLDER and answers 0 with its file:// URI
  refuse   answers 2 (the portal's "other" failure) and no URI
  cancel   answers 1 (cancelled)
  silent   never answers
  fail     fails the call itself with org.freedesktop.portal.Error.NotAllowed

Every call is reported on standard output as one line: "Screenshot interactive=<bool>".
"""
import os
import shutil
import sys
import tempfile

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"


class Request(dbus.service.Object):
    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.closed = False

    @dbus.service.method("org.freedesktop.portal.Request", in_signature="", out_signature="")
    def Close(self):
        self.closed = True
        print("Close", flush=True)

    @dbus.service.signal("org.freedesktop.portal.Request", signature="ua{sv}")
    def Response(self, response, results):
        pass


class Portal(dbus.service.Object):
    def __init__(self, bus, mode, picture, folder):
        super().__init__(bus, PATH)
        self.bus, self.mode, self.picture, self.folder = bus, mode, picture, folder
        self.requests = []

    @dbus.service.method("org.freedesktop.portal.Screenshot", in_signature="sa{sv}",
                         out_signature="o", sender_keyword="sender")
    def Screenshot(self, parent_window, options, sender=None):
        print(f"Screenshot interactive={bool(options.get('interactive', False))}", flush=True)
        if self.mode == "fail":
            raise dbus.exceptions.DBusException("not allowed",
                                                name="org.freedesktop.portal.Error.NotAllowed")
        token = str(options.get("handle_token", "t"))
        handle = f"{PATH}/request/{sender[1:].replace('.', '_')}/{token}"
        request = Request(self.bus, handle)
        self.requests.append(request)
        if self.mode != "silent":
            GLib.idle_add(self.answer, request)
        return dbus.ObjectPath(handle)

    def answer(self, request):
        results = dbus.Dictionary({}, signature="sv")
        code = {"answer": 0, "cancel": 1, "refuse": 2}[self.mode]
        if code == 0:
            fd, path = tempfile.mkstemp(prefix="Screenshot-", suffix=".png", dir=self.folder)
            with os.fdopen(fd, "wb") as out, open(self.picture, "rb") as src:
                shutil.copyfileobj(src, out)
            results["uri"] = dbus.String("file://" + path.replace(" ", "%20"))
        request.Response(dbus.UInt32(code), results)
        return False


def main():
    address, mode, picture, folder = sys.argv[1:5]
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(address)
    portal = Portal(bus, mode, picture, folder)
    name = dbus.service.BusName(NAME, bus)
    GLib.MainLoop().run()
    del portal, name


if __name__ == "__main__":
    main()
