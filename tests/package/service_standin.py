"""lumarkin.service with lumarkin-resolver.socket as systemd runs them, for
the package's test, whose namespaces have no systemd:

    service_standin.py STATE SOCKET-UNIT -- PROGRAM [ARGUMENT...]

binds the addresses of SOCKET-UNIT once and holds them for as long as it
runs, as the socket unit does across the service's restarts; runs PROGRAM
with them (LISTEN_FDS, LISTEN_PID, LISTEN_FDNAMES as systemd sets them;
umask 0007); on SIGHUP restarts it as "systemctl restart" does (SIGTERM,
its end awaited, then started again), and on its own end starts it again
after two seconds (Restart=always, RestartSec=2). STATE holds the number
of starts so far. SIGTERM ends PROGRAM and then this.
"""

import os
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "supervised"))
from listen_fds import bound_socket, listen_lines  # noqa: E402

state, unit = sys.argv[1], sys.argv[2]
program = sys.argv[sys.argv.index("--", 3) + 1:]
listens, settings = listen_lines([unit])
sockets = [bound_socket(kind, address, settings) for kind, address in listens]
starts = 0
child = 0
requests = []


def start():
    global child, starts
    child = os.fork()
    if child == 0:
        for number, sock in enumerate(sockets, start=3):
            os.dup2(sock.fileno(), number)
            os.set_inheritable(number, True)
        os.closerange(3 + len(sockets), 1024)
        os.umask(0o007)
        os.environ["LISTEN_FDS"] = str(len(sockets))
        os.environ["LISTEN_PID"] = str(os.getpid())
        os.environ["LISTEN_FDNAMES"] = ":".join([os.path.basename(unit)] * len(sockets))
        os.execvp(program[0], program)
    starts += 1
    with open(state + ".new", "w", encoding="ascii") as out:
        out.write("%d\n" % starts)
    os.replace(state + ".new", state)


signal.signal(signal.SIGHUP, lambda *_: requests.append("restart"))
signal.signal(signal.SIGTERM, lambda *_: requests.append("stop"))
start()
while True:
    if requests:
        request = requests.pop(0)
        os.kill(child, signal.SIGTERM)
        os.waitpid(child, 0)
        if request == "stop":
            sys.exit(0)
        start()
        continue
    try:
        pid, _ = os.waitpid(child, os.WNOHANG)
    except ChildProcessError:
        pid = child
    if pid == child:
        time.sleep(2)
        start()
    time.sleep(0.02)
