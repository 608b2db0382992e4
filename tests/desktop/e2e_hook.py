#!/usr/bin/env python3
"""Helper of e2e.sh: talks to the test build's hook socket and closes windows
the way a window manager does.

  e2e_hook.py eval SOCKET WINDOW SCRIPT   prints the script's result as JSON
  e2e_hook.py windows SOCKET              prints [{label, visible, title}]
  e2e_hook.py uri SOCKET WINDOW           prints the webview's URI
  e2e_hook.py close XID                   sends WM_DELETE_WINDOW to an X window
  e2e_hook.py free-port                   prints a free loopback port

Exits 1 with the error on stderr when the hook answers with one.
"""
import ctypes
import json
import socket
import sys


def ask(path, request):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(20)
        s.connect(path)
        s.sendall((json.dumps(request) + "\n").encode())
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    reply = json.loads(data)
    if "err" in reply:
        print(reply["err"], file=sys.stderr)
        sys.exit(1)
    return reply["ok"]


def close_window(xid):
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        sys.exit("cannot open the display")
    # An XClientMessageEvent laid out in the longs of an XEvent (LP64).
    event = (ctypes.c_long * 24)()
    event[0] = 33  # ClientMessage
    event[2] = 1  # send_event
    event[3] = display
    event[4] = xid
    event[5] = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event[6] = 32  # format
    event[7] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    event[8] = 0  # CurrentTime
    if not x11.XSendEvent(display, xid, 0, 0, ctypes.byref(event)):
        sys.exit("XSendEvent failed")
    x11.XFlush(display)
    x11.XCloseDisplay(display)


def main(argv):
    cmd = argv[1]
    if cmd == "eval":
        print(json.dumps(ask(argv[2], {"eval": argv[4], "window": argv[3]}), ensure_ascii=False))
    elif cmd == "windows":
        print(json.dumps(ask(argv[2], {"windows": True}), ensure_ascii=False))
    elif cmd == "uri":
        print(ask(argv[2], {"uri": argv[3]}))
    elif cmd == "close":
        close_window(int(argv[2], 0))
    elif cmd == "free-port":
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            print(s.getsockname()[1])
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main(sys.argv)
