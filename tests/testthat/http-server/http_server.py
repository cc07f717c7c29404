"""A loopback HTTP server for the download tests.

    python3 http_server.py FOLDER [LIFETIME_SECONDS]

Binds 127.0.0.1 on a free port, prints the port on the first line of stdout
and serves FOLDER. Besides the files it answers:
  /short/NAME     headers announcing NAME's size plus 1000 bytes, then half of
                  NAME's bytes, then closes the connection (a cut transfer)
  /redirect/NAME  302 to /NAME
  /endless        200 without a length, then zeros until the client hangs up
  /drip           announces 100000 bytes, then sends 2 bytes a second
  /over/NAME      announces NAME's size, then sends NAME twice
  /half/NAME      the first half of NAME, its length announced as such
  /page           200 with an HTML page (as a login or error page comes)
Every request is appended to FOLDER/../requests.log (method and path), so a
test can tell whether the server was asked at all. Stops by itself after
LIFETIME_SECONDS (default 300).
"""
import functools
import http.server
import os
import sys
import threading
import time

folder = os.path.abspath(sys.argv[1])
lifetime = float(sys.argv[2]) if len(sys.argv) > 2 else 300.0
request_log = os.path.join(os.path.dirname(folder), "requests.log")


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(request_log, "a") as f:
            f.write(f"GET {self.path}\n")
        if self.path.startswith("/short/"):
            path = os.path.join(folder, os.path.basename(self.path))
            with open(path, "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(body) + 1000))
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        if self.path == "/endless":
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.end_headers()
            block = bytes(65536)
            try:
                while True:
                    self.wfile.write(block)
            except OSError:
                pass
            self.close_connection = True
            return
        if self.path == "/drip":
            self.send_response(200)
            self.send_header("Content-Length", "100000")
            self.end_headers()
            try:
                for _ in range(50000):
                    self.wfile.write(b"ab")
                    self.wfile.flush()
                    time.sleep(1)
            except OSError:
                pass
            self.close_connection = True
            return
        if self.path.startswith("/over/"):
            path = os.path.join(folder, os.path.basename(self.path))
            with open(path, "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            try:
                self.wfile.write(body + body)
            except OSError:
                pass
            self.close_connection = True
            return
        if self.path.startswith("/half/") or self.path == "/page":
            if self.path == "/page":
                body = b"<!DOCTYPE html>\n<html><head><title>Sign in</title></head></html>\n"
            else:
                with open(os.path.join(folder, os.path.basename(self.path)), "rb") as f:
                    body = f.read()
                body = body[: len(body) // 2]
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if self.path.startswith("/redirect/"):
            self.send_response(302)
            self.send_header("Location", "/" + self.path[len("/redirect/"):])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        super().do_GET()


server = http.server.ThreadingHTTPServer(
    ("127.0.0.1", 0), functools.partial(Handler, directory=folder))
print(server.server_address[1], flush=True)
threading.Timer(lifetime, server.shutdown).start()
server.serve_forever()
