#!/usr/bin/python3
"""A small HTTP(S) server on 127.0.0.1 for the web request tests.

    http_test_server.py [--tls DIR]      prints "PORT <n>" once it listens
    http_test_server.py --make-ca DIR    makes a test CA and a server certificate
                                         for 127.0.0.1 with the openssl command
    --gate FILE                          requests (but /log) wait while FILE exists,
                                         at most 20 s: a service that is stuck

Every request's target is kept in order; GET /log returns them, one a line (the
/log requests themselves are not kept). Routes:
    /echo...            200, the body is the request target (path and query)
    /slow?ms=N          waits N ms, then 200 "slow"
    /trickle?ms=N       answers its headers one byte every N ms and never ends them
                        (for at most 30 s): a host that always seems to be coming
    /len0               200 with Content-Length: 0
    /204, /201          204 with no body; 201 with a body
    /404, /500          the status with a body
    /unsized            200 without Content-Length, the body ends when the connection closes
    /nul                200, Content-Length 5, the body "ab\\0cd"
    /ua                 200, the body is the User-Agent header
    /api/binding/NAME   200, the body is the file "binding.NAME" of the --files folder
    /desktop/windows/directory   200, the body is the file "directory.json" there
Anything else is 404.
"""

import argparse
import http.server
import os
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

LOG = []
LOG_LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    files = None
    gate = None

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", length=True, close=False):
        self.send_response(status)
        if length:
            self.send_header("Content-Length", str(len(body)))
        if close:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if body:
            self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        if url.path == "/log":
            with LOG_LOCK:
                text = "".join(t + "\n" for t in LOG)
            return self.reply(200, text.encode())
        if self.gate:
            deadline = time.monotonic() + 20
            while os.path.exists(self.gate) and time.monotonic() < deadline:
                time.sleep(0.01)
        with LOG_LOCK:
            LOG.append(self.path)
        if url.path.startswith("/echo"):
            return self.reply(200, self.path.encode())
        if url.path == "/slow":
            time.sleep(int(query.get("ms", ["100"])[0]) / 1000.0)
            return self.reply(200, b"slow")
        if url.path == "/trickle":
            pause = int(query.get("ms", ["300"])[0]) / 1000.0
            self.wfile.write(b"HTTP/1.1 200 OK\r\nX-Trickle: ")
            self.wfile.flush()
            end = time.monotonic() + 30
            try:
                while time.monotonic() < end:
                    time.sleep(pause)
                    self.wfile.write(b"x")
                    self.wfile.flush()
            except OSError:
                pass
            self.close_connection = True
            return None
        if url.path == "/len0":
            return self.reply(200, b"")
        if url.path == "/204":
            self.send_response(204)
            self.end_headers()
            return None
        if url.path == "/201":
            return self.reply(201, b"created")
        if url.path == "/404":
            return self.reply(404, b"missing")
        if url.path == "/500":
            return self.reply(500, b"broken")
        if url.path == "/unsized":
            return self.reply(200, b"unsized body", length=False, close=True)
        if url.path == "/nul":
            return self.reply(200, b"ab\0cd")
        if url.path == "/ua":
            return self.reply(200, (self.headers.get("User-Agent") or "").encode())
        if self.files:
            name = None
            if url.path.startswith("/api/binding/"):
                name = "binding." + url.path[len("/api/binding/"):]
            elif url.path == "/desktop/windows/directory":
                name = "directory.json"
            if name and "/" not in name and os.path.isfile(os.path.join(self.files, name)):
                with open(os.path.join(self.files, name), "rb") as f:
                    return self.reply(200, f.read())
        return self.reply(404, b"no such page")


def make_ca(folder):
    os.makedirs(folder, exist_ok=True)

    def run(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
        "-days", "2", "-subj", "/CN=Corvane Test CA")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
        "-subj", "/CN=127.0.0.1")
    with open(os.path.join(folder, "ext.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tls", metavar="DIR")
    parser.add_argument("--make-ca", metavar="DIR")
    parser.add_argument("--files", metavar="DIR")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--gate", metavar="FILE")
    args = parser.parse_args()
    if args.make_ca:
        make_ca(args.make_ca)
        return 0
    Handler.files = args.files
    Handler.gate = args.gate
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(args.tls, "server.pem"),
                                os.path.join(args.tls, "server.key"))
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT", server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
