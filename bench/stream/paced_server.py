"""A loopback HTTP server of synthetic files with byte ranges, each reply paced to a fixed rate,
so that downloads keep running (and changing the engine's state) while the page is measured.

Every path is a file of `size` zero bytes; replies are sent in 16 KiB pieces at `rate` bytes/s.
"""
import re
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PIECE = 16 * 1024
RANGE = re.compile(r"^bytes=(\d*)-(\d*)$")


def handler_for(size, rate):
    zeros = bytes(PIECE)

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            start, end, status = 0, size - 1, 200
            m = RANGE.match(self.headers.get("Range", ""))
            if m and m.group(1):
                start = int(m.group(1))
                end = min(end, int(m.group(2))) if m.group(2) else end
                status = 206
            if start > end:
                self.send_response(416)
                self.send_header("Content-Range", f"bytes */{size}")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.send_response(status)
            self.send_header("Accept-Ranges", "bytes")
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(end - start + 1))
            if status == 206:
                self.send_header("Content-Range", f"bytes {start}-{end}/{size}")
            self.end_headers()
            self.send_paced(end - start + 1)

        def send_paced(self, length):
            began, sent = time.monotonic(), 0
            try:
                while sent < length:
                    n = min(PIECE, length - sent)
                    self.wfile.write(zeros[:n])
                    sent += n
                    wait = began + sent / rate - time.monotonic()
                    if wait > 0:
                        time.sleep(wait)
            except OSError:
                pass

    return Handler


class PacedServer:
    def __init__(self, size, rate):
        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), handler_for(size, rate))
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self, name):
        return f"http://127.0.0.1:{self.port}/{name}"

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()
