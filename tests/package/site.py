"""The web site of the package's test, on 127.0.0.1:PORT, serving FOLDER:

    site.py FOLDER PORT

Files of FOLDER as they are; /slow a text page sent a line every tenth of
a second, "line N at T: a zorbleplume here" (T the time it was sent, in
seconds since 1970), for as long as the file FOLDER/.go-on exists, then
five lines more and the end (a download that outlasts an upgrade of the
package).
"""

import http.server
import os
import sys
import time

FOLDER = sys.argv[1]


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *arguments, **keywords):
        super().__init__(*arguments, directory=FOLDER, **keywords)

    def log_message(self, *arguments):
        pass

    def do_GET(self):
        if self.path != "/slow":
            super().do_GET()
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.end_headers()
        self.close_connection = True
        line, left = 0, 5
        while left > 0:
            if not os.path.exists(os.path.join(FOLDER, ".go-on")):
                left -= 1
            self.wfile.write(b"line %d at %.3f: a zorbleplume here\n" % (line, time.time()))
            self.wfile.flush()
            line += 1
            time.sleep(0.1)


http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[2])), Handler).serve_forever()
