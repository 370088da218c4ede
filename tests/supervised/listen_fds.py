#!/usr/bin/python3
"""Socket activation as systemd does it for a .socket unit, for the tests of
the supervised accounts' service (which run without systemd):

    listen_fds.py UNIT [DROP-IN...] -- PROGRAM [ARGUMENT...]

binds every ListenDatagram= and ListenStream= address of UNIT and its
drop-ins (read after it, as systemd reads them), in order
(BindIPv6Only=, ReceiveBuffer= and Backlog= as the unit says), puts the
sockets at descriptors 3 on, sets LISTEN_FDS, LISTEN_PID (this process,
which PROGRAM replaces) and LISTEN_FDNAMES, and runs PROGRAM in its place.
"""
import os
import socket
import sys


def listen_lines(units):
    settings = {}
    listens = []
    for unit in units:
        with open(unit, encoding="utf-8") as text:
            lines = text.readlines()
        for line in lines:
            line = line.strip()
            if not line or line[0] in "#;" or "=" not in line:
                continue
            key, value = (part.strip() for part in line.split("=", 1))
            if key in ("ListenDatagram", "ListenStream"):
                listens.append((key, value))
            else:
                settings[key] = value
    return listens, settings


def bound_socket(kind, address, settings):
    host, _, port = address.rpartition(":")
    family = socket.AF_INET6 if host.startswith("[") else socket.AF_INET
    host = host.strip("[]")
    sock = socket.socket(family, socket.SOCK_DGRAM if kind == "ListenDatagram" else socket.SOCK_STREAM)
    if family == socket.AF_INET6 and settings.get("BindIPv6Only") == "ipv6-only":
        sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    if kind == "ListenStream":
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    buffer = settings.get("ReceiveBuffer", "")
    if buffer:
        size = int(buffer.rstrip("KMG")) * {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}.get(buffer[-1], 1)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, size)
    sock.bind((host, int(port)))
    if kind == "ListenStream":
        sock.listen(int(settings.get("Backlog", "128")))
    return sock


def main():
    if "--" not in sys.argv[2:] or sys.argv.index("--", 2) + 1 >= len(sys.argv):
        sys.exit("usage: listen_fds.py UNIT [DROP-IN...] -- PROGRAM [ARGUMENT...]")
    separator = sys.argv.index("--", 2)
    listens, settings = listen_lines(sys.argv[1:separator])
    sockets = [bound_socket(kind, address, settings) for kind, address in listens]
    for number, sock in enumerate(sockets, start=3):
        if sock.fileno() != number:
            os.dup2(sock.fileno(), number)
            sock.close()
        os.set_inheritable(number, True)
    name = os.path.basename(sys.argv[1])
    os.environ["LISTEN_FDS"] = str(len(sockets))
    os.environ["LISTEN_PID"] = str(os.getpid())
    os.environ["LISTEN_FDNAMES"] = ":".join([name] * len(sockets))
    os.execvp(sys.argv[separator + 1], sys.argv[separator + 1:])


if __name__ == "__main__":
    main()
