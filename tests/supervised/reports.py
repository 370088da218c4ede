#!/usr/bin/python3
"""What a program can send to the service's report socket, for the tests of
the supervised accounts (format/report.h tells the report's layout):

    reports.py flood SECONDS        junk, as fast as it goes: datagrams, and
                                    connections with a junk message each
    reports.py forge ENTRY SEEN     a well-formed report of the entry whose
                                    text is ENTRY in the image in force, as
                                    the program "spoofer", with SEEN as the
                                    text seen
    reports.py forge-old ENTRY SEEN the report of the format before, which
                                    named its own level (2) and actions
                                    (censor, log, e-mail)
    reports.py fetch URL COUNT      COUNT requests for URL, each on a new
                                    connection, one after the other
"""
import socket
import struct
import sys
import time
import urllib.request

RUNTIME = "/run/lumarkin"
SOCKET = RUNTIME + "/violations.sock"
MAGIC = 0x4C4D4B56


def flood(seconds):
    end = time.monotonic() + seconds
    junk = b"\xff" * 144
    while time.monotonic() < end:
        for kind in (socket.SOCK_DGRAM, socket.SOCK_SEQPACKET):
            try:
                with socket.socket(socket.AF_UNIX, kind) as sock:
                    sock.setblocking(False)
                    if kind == socket.SOCK_DGRAM:
                        sock.sendto(junk, SOCKET)
                    else:
                        sock.connect(SOCKET)
                        sock.send(junk)
            except OSError:
                pass


def entry_of(text):
    """The image's generation, and the index and kind of the entry `text`."""
    with open(RUNTIME + "/filter.image", "rb") as file:
        image = file.read()
    generation = struct.unpack_from("<Q", image, 16)[0]
    count = struct.unpack_from("<I", image, 40)[0]
    entries = struct.unpack_from("<I", image, 56)[0]
    texts = struct.unpack_from("<I", image, 96)[0]
    for index in range(count):
        kind, _level, _actions, _place, length, offset = struct.unpack_from(
            "<BBHHHI", image, entries + 12 * index)
        if image[texts + offset:texts + offset + length].decode() == text:
            return generation, index, kind
    sys.exit("no entry " + text)


def forge(text, seen):
    generation, index, kind = entry_of(text)
    report = struct.pack("<IIQIIB7xQ16s88s", MAGIC, 3, generation, index, 0, kind, 0,
                         b"spoofer", seen.encode())
    with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as sock:
        sock.connect(SOCKET)
        try:
            sock.send(report)
        except (BrokenPipeError, ConnectionResetError):
            # The service hangs up on a sender it takes no reports from.
            sys.exit("the service closed the connection")


def forge_old(text, seen):
    report = struct.pack("<IIBBHI16s128s96s", MAGIC, 1, 1, 2, 1 | 2 | 4, 0, b"spoofer",
                         text.encode(), seen.encode())
    for kind in (socket.SOCK_DGRAM, socket.SOCK_SEQPACKET):
        try:
            with socket.socket(socket.AF_UNIX, kind) as sock:
                sock.connect(SOCKET)
                sock.send(report)
        except OSError:
            pass


def fetch(url, count):
    for _ in range(count):
        with urllib.request.urlopen(url) as response:
            response.read()


def main():
    command = sys.argv[1] if len(sys.argv) > 1 else ""
    if command == "flood" and len(sys.argv) == 3:
        flood(float(sys.argv[2]))
    elif command == "forge" and len(sys.argv) == 4:
        forge(sys.argv[2], sys.argv[3])
    elif command == "forge-old" and len(sys.argv) == 4:
        forge_old(sys.argv[2], sys.argv[3])
    elif command == "fetch" and len(sys.argv) == 4:
        fetch(sys.argv[2], int(sys.argv[3]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
