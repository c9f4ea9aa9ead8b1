#!/usr/bin/python3
"""A participant of the developer-tools exchange written with GLib's D-Bus client (Gio),
from docs/protocol.md alone: nothing of this package's library or module is used. The
suites run it against the package on a private bus to show that the page is enough to
build a peer, both ways.

    gio_peer.py service --app QOVR --version 9.9 --details TEXT
        owns its participant name, announces itself to everybody, answers host
        announcements with its announcement and client requests with server information,
        each sent to the asking participant; announces its end when standard input ends.
    gio_peer.py host --app RSTN --version 1.0 [--seconds N]
        owns its participant name, announces itself to everybody and prints every
        application message it receives, for N seconds.
    gio_peer.py client --app CLIX --version 1.0 [--seconds N]
        asks the service's participants (application QOVR) for their details, or
        everybody when none is listed, and prints the first answer from QOVR; exit 3
        when none came within N seconds.
    gio_peer.py forge --app RSTN --version 1.0
        sends server information to everybody every 20 ms until standard input ends.
    gio_peer.py squat --app RSTN --version 1.0 [--count N] [--seconds N]
        owns the participant names that the next N connections to the bus would own as
        application RSTN 1.0 (unique names are handed out in order), for N seconds
        (--seconds): those participants must join under their fallback names.

The bus is OSTREL_BUS_ADDRESS. Every message printed is one JSON line: type, appId,
appVersion, sender, destination (null for a broadcast), payload. A first line
{"ready": <unique name>} says that the participant is on the bus.
"""
import argparse
import json
import os
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NAME_PREFIX = "net.corvelle.Ostrel5.P."
PATH = "/net/corvelle/Ostrel5"
INTERFACE = "net.corvelle.Ostrel5"
PARTICIPANT_INTERFACE = "net.corvelle.Ostrel5.Participant"
TYPE_PREFIX = "ostrel.SuiteMessage."
HOST_READY = "zem.devtools.host.ready"
CLIENT_CONNECTED = "zem.devtools.cli.client.connected"
SERVER_READY = "zem.devtools.server.ready"
SERVER_INFO = "zem.devtools.server.info"
SERVER_TERMINATED = "zem.devtools.server.terminated"
SERVICE_APP_ID = "QOVR"

INTROSPECTION = f"""
<node>
  <interface name="{PARTICIPANT_INTERFACE}">
    <property name="AppId" type="s" access="read"/>
    <property name="AppVersion" type="s" access="read"/>
  </interface>
</node>"""


def escape(text):
    """Letters and digits stay; every other byte is _ and two upper-case hex digits."""
    out = []
    for byte in text.encode("utf-8"):
        char = chr(byte)
        out.append(char if char.isascii() and char.isalnum() else "_%02X" % byte)
    return "".join(out)


def unescape(text):
    out = bytearray()
    i = 0
    while i < len(text):
        if text[i] == "_":
            out.append(int(text[i + 1:i + 3], 16))
            i += 3
        else:
            out.append(ord(text[i]))
            i += 1
    return out.decode("utf-8")


def bus_call(conn, member, signature, args, reply):
    return conn.call_sync(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", member,
        GLib.Variant(signature, args) if signature else None,
        GLib.VariantType(reply), Gio.DBusCallFlags.NONE, 5000, None).unpack()


def print_line(value):
    sys.stdout.write(json.dumps(value) + "\n")
    sys.stdout.flush()


class Participant:
    def __init__(self, app_id, version):
        self.app_id = app_id
        self.version = version
        flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
                 | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
        self.conn = Gio.DBusConnection.new_for_address_sync(
            os.environ["OSTREL_BUS_ADDRESS"], flags, None, None)
        self.unique = self.conn.get_unique_name()
        self.handlers = []
        # Subscribed before the name is owned, so that no answer to it is missed.
        self.conn.signal_subscribe(None, INTERFACE, "Message", PATH, None,
                                   Gio.DBusSignalFlags.NONE, self._on_signal)
        node = Gio.DBusNodeInfo.new_for_xml(INTROSPECTION)
        self.conn.register_object(PATH, node.interfaces[0], None, self._get_property, None)
        name = (f"{NAME_PREFIX}a{escape(app_id)}.v{escape(version)}"
                f".u{escape(self.unique)}")
        (result,) = bus_call(self.conn, "RequestName", "(su)", (name, 0), "(u)")
        if result != 1:
            raise SystemExit(f"gio_peer: could not own {name} ({result})")

    def _get_property(self, conn, sender, path, interface, prop):
        return GLib.Variant("s", self.app_id if prop == "AppId" else self.version)

    def _on_signal(self, conn, sender, path, interface, member, params):
        if params.get_type_string() != "(sssay)":
            return
        msg_type, app_id, version = (params.get_child_value(i).get_string() for i in range(3))
        if not msg_type.startswith(TYPE_PREFIX):
            return
        if sender == self.unique:
            return  # the daemon hands our own broadcasts back to us
        payload = params.get_child_value(3).get_data_as_bytes().get_data()
        message = {"type": msg_type, "appId": app_id, "appVersion": version, "sender": sender,
                   "payload": payload.decode("utf-8", "replace")}
        for handler in self.handlers:
            handler(message)

    def send(self, short_type, payload, destination=None):
        message = Gio.DBusMessage.new_signal(PATH, INTERFACE, "Message")
        message.set_body(GLib.Variant("(sssay)", (TYPE_PREFIX + short_type, self.app_id,
                                                   self.version, payload.encode("utf-8"))))
        message.set_flags(Gio.DBusMessageFlags.NO_AUTO_START)
        if destination is not None:
            message.set_destination(destination)
        self.conn.send_message(message, Gio.DBusSendMessageFlags.NONE)

    def participants_of(self, app_id):
        """Unique names of the participants of app_id, by their long-form names."""
        (names,) = bus_call(self.conn, "ListNames", None, None, "(as)")
        start = f"{NAME_PREFIX}a{escape(app_id)}.v"
        found = []
        for name in names:
            if name.startswith(start):
                unique = unescape(name[name.rindex(".u") + 2:])
                # Believed only when the name's owner is the connection it encodes.
                (owner,) = bus_call(self.conn, "GetNameOwner", "(s)", (name,), "(s)")
                if owner == unique:
                    found.append(unique)
        return found


def is_type(message, short_type):
    return short_type in message["type"][len(TYPE_PREFIX):]


def run(args):
    loop = GLib.MainLoop()
    me = Participant(args.app, args.version)
    exit_code = [0]

    def stop(code=0):
        exit_code[0] = code
        loop.quit()
        return False

    def on_stdin_end(*_):
        if args.role == "service":
            me.send(SERVER_TERMINATED, args.details)
            me.conn.flush_sync(None)
        return stop()

    if args.role == "service":
        def answer(message):
            print_line(message)
            if is_type(message, HOST_READY):
                me.send(SERVER_READY, args.details, message["sender"])
            elif is_type(message, CLIENT_CONNECTED):
                me.send(SERVER_INFO, args.details, message["sender"])
        me.handlers.append(answer)
        me.send(SERVER_READY, args.details)
        GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_stdin_end)
    elif args.role == "host":
        me.handlers.append(print_line)
        me.send(HOST_READY, "")
        GLib.timeout_add(int(args.seconds * 1000), stop)
    elif args.role == "client":
        def take(message):
            if is_type(message, SERVER_INFO) and message["appId"] == SERVICE_APP_ID:
                print_line(message)
                stop()
        me.handlers.append(take)
        services = me.participants_of(SERVICE_APP_ID)
        for unique in services or [None]:
            me.send(CLIENT_CONNECTED, "", unique)
        GLib.timeout_add(int(args.seconds * 1000), stop, 3)
    elif args.role == "squat":
        prefix, number = me.unique.rsplit(".", 1)
        for n in range(int(number) + 1, int(number) + 1 + args.count):
            name = (f"{NAME_PREFIX}a{escape(args.app)}.v{escape(args.version)}"
                    f".u{escape(f'{prefix}.{n}')}")
            bus_call(me.conn, "RequestName", "(su)", (name, 4), "(u)")
        GLib.timeout_add(int(args.seconds * 1000), stop)
    elif args.role == "forge":
        def forge():
            me.send(SERVER_INFO, args.details)
            return True
        GLib.timeout_add(20, forge)
        GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_stdin_end)
    print_line({"ready": me.unique})
    loop.run()
    return exit_code[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("role", choices=["service", "host", "client", "forge", "squat"])
    parser.add_argument("--app", required=True)
    parser.add_argument("--version", default="1.0")
    parser.add_argument("--details", default="")
    parser.add_argument("--seconds", type=float, default=5)
    parser.add_argument("--count", type=int, default=20)
    sys.exit(run(parser.parse_args()))


if __name__ == "__main__":
    main()
