#!/usr/bin/python3
"""A stand-in for the desktop's PackageKit session service, on the session bus of
DBUS_SESSION_BUS_ADDRESS: org.freedesktop.PackageKit at /org/freedesktop/PackageKit with the
Modify interface's InstallPackageFiles(u xid, as files, s interaction).

    standin_packagekit.py RECORD [--hold RELEASE]

Prints "ready" once it owns the name. Each call appends one JSON line {"files": [...],
"interaction": ...} to RECORD and is answered at once, or with --hold only once the file
RELEASE exists (as an installer answers once the user has gone through its steps).

Runs under the system's Python, which has GObject introspection (python3-gi).
"""

import argparse
import json
import os
import sys

from gi.repository import Gio, GLib

NAME = "org.freedesktop.PackageKit"
PATH = "/org/freedesktop/PackageKit"
INTERFACE = """
<node>
  <interface name="org.freedesktop.PackageKit.Modify">
    <method name="InstallPackageFiles">
      <arg type="u" name="xid" direction="in"/>
      <arg type="as" name="files" direction="in"/>
      <arg type="s" name="interaction" direction="in"/>
    </method>
  </interface>
</node>
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("record")
    parser.add_argument("--hold", metavar="RELEASE")
    options = parser.parse_args()
    loop = GLib.MainLoop()

    def answer_when_released(invocation):
        if options.hold and not os.path.exists(options.hold):
            return True  # asked again by the timeout
        invocation.return_value(None)
        return False

    def on_call(connection, sender, path, interface, method, parameters, invocation):
        _, files, interaction = parameters.unpack()
        with open(options.record, "a", encoding="utf-8") as out:
            out.write(json.dumps({"files": files, "interaction": interaction}) + "\n")
        if answer_when_released(invocation):
            GLib.timeout_add(50, answer_when_released, invocation)

    def on_bus(connection, name):
        info = Gio.DBusNodeInfo.new_for_xml(INTERFACE).interfaces[0]
        connection.register_object(PATH, info, on_call, None, None)

    def on_name(connection, name):
        print("ready", flush=True)

    def on_lost(connection, name):
        print(f"could not own {name}", file=sys.stderr, flush=True)
        loop.quit()

    Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.NONE, on_bus, on_name, on_lost)
    loop.run()
    return 1


if __name__ == "__main__":
    sys.exit(main())
