#!/usr/bin/env python3
"""A local update server for the demonstration: serves one firmware build of one device.

Answers the update-server requests (op=hi, qu, builds, bird) on 127.0.0.1 and prints the
port it listens on once it is ready. The BIRD file it serves is made here: a loader block,
a firmware block and a descriptor naming the device's model and serial number.

    demo_server.py --serial 40F5849A --model Dravik --build 5001 --version 2.11.0 [--port N]
"""
import argparse
import base64
import struct
import sys
import zlib
from http.server import BaseHTTPRequestHandler, HTTPServer
from urllib.parse import parse_qs, urlparse


def block(kind, payload):
    return bytes([kind]) + struct.pack(">I", len(payload)) + payload


def bird_file(serial, model, build, version):
    def field(text):
        return text.encode()[:16].ljust(16, b" ")

    loader = struct.pack(">I", 0x10000000) + bytes((i * 7) & 0xFF for i in range(600))
    firmware = struct.pack(">I", 0x00008000) + bytes((i * 13 + 5) & 0xFF for i in range(4000))
    descriptor = field(str(build)) + field(version) + field("%08X" % serial) + field(model)
    blocks = block(0, loader) + block(1, firmware) + block(4, descriptor)
    body = struct.pack(">I", 3) + blocks + struct.pack(">I", 0)
    return b"bird\x01\x01" + zlib.compress(body)


def main():
    parser = argparse.ArgumentParser(description="one-build update server for the demo")
    parser.add_argument("--serial", required=True)
    parser.add_argument("--model", required=True)
    parser.add_argument("--build", type=int, required=True)
    parser.add_argument("--version", default="2.11.0")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()

    serial = int(args.serial, 16)
    sn = "%08X" % serial
    bird = base64.b64encode(bird_file(serial, args.model, args.build, args.version)).decode()

    class Handler(BaseHTTPRequestHandler):
        def do_GET(self):
            query = {k: v[0] for k, v in parse_qs(urlparse(self.path).query).items()}
            op = query.get("op")
            known = query.get("sn") == sn
            if op == "hi":
                body = "ok\n"
            elif op == "qu" and known:
                body = "ok\n%d\n%s\r\n" % (args.build, args.version)
            elif op == "builds" and known:
                body = "ok\n%d;%s\n" % (args.build, args.version)
            elif op == "bird" and known and query.get("bld") == str(args.build):
                body = "ok\n%s\n" % bird
            else:
                body = "no\n"
            data = body.encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, fmt, *values):
            sys.stderr.write("demo_server: " + (fmt % values) + "\n")

    server = HTTPServer(("127.0.0.1", args.port), Handler)
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
