#!/usr/bin/python3
# A stand-in StatusNotifierWatcher for the tray test: owns the watcher name on
# the session bus, prints each registered item's menu (one "ITEM" line per
# entry, tab-separated: enabled, label) and then clicks the entry whose label
# is given as the first argument.
import sys

from gi.repository import Gio, GLib

XML = """<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
<signal name="StatusNotifierHostRegistered"/>
</interface></node>"""

click_label = sys.argv[1] if len(sys.argv) > 1 else None
registered = []
node = Gio.DBusNodeInfo.new_for_xml(XML)


def say(*parts):
    print(*parts, flush=True)


def get_property(conn, owner, path, name):
    reply = conn.call_sync(owner, path, "org.freedesktop.DBus.Properties", "Get",
                           GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)), None, 0, 5000, None)
    return reply.unpack()[0]


attempts = {"left": 100}


# Retried every 100 ms (up to 10 s) until the item's menu is exported.
def show_menu(conn, owner, path):
    try:
        menu = get_property(conn, owner, path, "Menu")
        layout = conn.call_sync(owner, menu, "com.canonical.dbusmenu", "GetLayout",
                                GLib.Variant("(iias)", (0, -1, [])), None, 0, 5000, None).unpack()
        if not layout[1][2]:
            raise GLib.Error("the menu is still empty")
    except GLib.Error as e:
        attempts["left"] -= 1
        if attempts["left"] > 0:
            return True
        say("ERROR", e.message)
        return False
    try:
        say("ICON", get_property(conn, owner, path, "IconName"))
        target = None
        for child_id, props, _ in layout[1][2]:
            label = props.get("label", "")
            say("ITEM", "%s\t%s" % ("enabled" if props.get("enabled", True) else "disabled", label))
            if label == click_label:
                target = child_id
        say("MENU DONE")
        if target is not None:
            # The item may end its process on the click before it answers.
            conn.call(owner, menu, "com.canonical.dbusmenu", "Event",
                      GLib.Variant("(isvu)", (target, "clicked", GLib.Variant("i", 0), 0)), None, 0, 5000, None,
                      None)
            say("CLICKED", click_label)
    except GLib.Error as e:
        say("ERROR", e.message)
    return False


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        service = params.unpack()[0]
        item_path = service if service.startswith("/") else "/StatusNotifierItem"
        registered.append(service)
        say("REGISTERED", item_path)
        GLib.timeout_add(100, show_menu, conn, sender, item_path)
    invocation.return_value(None)


def on_get(conn, sender, path, iface, prop):
    if prop == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", registered)
    if prop == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)


def on_acquired(conn, name):
    conn.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_get, None)
    say("READY")


def on_lost(conn, name):
    say("ERROR", "could not own " + name)
    loop.quit()


loop = GLib.MainLoop()
Gio.bus_own_name(Gio.BusType.SESSION, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE, None,
                 on_acquired, on_lost)
loop.run()
