#!/usr/bin/python3
"""The lab's account service: HTTPS on the internet host with the lab's test CA.

Answers what the clients ask of the real service: the sign-in
("/api_login.php"), the server list ("/api/servers", naming the lab's VPN
server) and the diagnostics upload ("/api/app/diagnostics/upload"). Every
request is recorded as one JSON line in requests.jsonl of the record folder,
without the password; each upload's package is kept in uploads/ under its
upload id, with its form fields (again without the password) beside it.

    account-stand-in.py CONFIG RECORD_DIR

CONFIG (JSON, owner only: it holds the lab password) names the address, port,
certificate, key, the one account and the server list. Started by lab.sh; it
ends with the internet host.
"""

import hashlib
import http.server
import json
import os
import re
import secrets
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

# Bounds: a form post is small; an upload is at most the capability's size
# plus its form. Anything larger is refused unread.
FORM_LIMIT = 64 * 1024
UPLOAD_LIMIT = 32 * 1024 * 1024
IO_TIMEOUT = 30
MAX_UPLOADS = 64


def load_config(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


class Recorder:
    def __init__(self, folder):
        self.folder = folder
        self.lock = threading.Lock()
        self.uploads = {}  # upload id -> reference
        os.makedirs(os.path.join(folder, "uploads"), mode=0o700, exist_ok=True)

    def record(self, entry):
        line = json.dumps(entry, separators=(",", ":"), sort_keys=False)
        with self.lock, open(os.path.join(self.folder, "requests.jsonl"), "a", encoding="utf-8") as f:
            f.write(line + "\n")

    def keep_upload(self, upload_id, fields, package):
        """The reference and whether the package came before."""
        with self.lock:
            if upload_id in self.uploads:
                return self.uploads[upload_id], True
            if len(self.uploads) >= MAX_UPLOADS:
                return None, False
            ref = "QB-" + "".join(secrets.choice("ABCDEFGHJKLMNPQRSTUVWXYZ23456789") for _ in range(8))
            self.uploads[upload_id] = ref
            base = os.path.join(self.folder, "uploads", upload_id)
            with open(base + ".zip", "wb") as f:
                f.write(package)
            with open(base + ".json", "w", encoding="utf-8") as f:
                json.dump({"reference": ref, "fields": fields, "bytes": len(package),
                           "sha256": hashlib.sha256(package).hexdigest()}, f)
            return ref, False


UPLOAD_ID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def parse_multipart(body, content_type):
    """(fields, files) of a multipart/form-data body, or None when it does not read."""
    m = re.search(r'boundary=("?)([^";]+)\1', content_type)
    if not m:
        return None
    boundary = b"--" + m.group(2).encode("ascii", "replace")
    if not body.startswith(boundary):
        return None
    fields, files = {}, {}
    for part in body.split(boundary)[1:]:
        if part.startswith(b"--"):
            break
        if not part.startswith(b"\r\n") or not part.endswith(b"\r\n"):
            return None
        part = part[2:-2]
        head, sep, value = part.partition(b"\r\n\r\n")
        if not sep:
            return None
        headers = head.decode("utf-8", "replace")
        name = re.search(r'name="([^"]*)"', headers)
        if not name:
            return None
        if re.search(r'filename="', headers):
            files[name.group(1)] = value
        else:
            fields[name.group(1)] = value.decode("utf-8", "replace")
    return fields, files


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "qb-lab-account"
    sys_version = ""

    def log_message(self, fmt, *args):  # the record is requests.jsonl
        pass

    # Every read and write of a connection, the TLS handshake included.
    timeout = IO_TIMEOUT

    def answer(self, status, obj):
        body = json.dumps(obj, separators=(",", ":")).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True
        return status

    def read_body(self, limit):
        try:
            length = int(self.headers.get("Content-Length", ""))
        except ValueError:
            return None
        if length < 0 or length > limit:
            return None
        return self.rfile.read(length)

    def signed_in(self, fields):
        account = self.server.config["account"]
        user = fields.get("user", "")
        ok = user == account["user"] and fields.get("parola", "") == account["password"]
        return user, ok

    def do_GET(self):
        status = self.answer(404, {"type": "error", "error": "not_found"})
        self.server.recorder.record({"at": time.time(), "method": "GET", "path": self.path, "status": status})

    def do_POST(self):
        path = urllib.parse.urlsplit(self.path).path
        entry = {"at": time.time(), "method": "POST", "path": path}
        try:
            if path == "/api/app/diagnostics/upload":
                status = self.upload(entry)
            elif path in ("/api_login.php", "/api/servers"):
                status = self.form_call(path, entry)
            else:
                status = self.answer(404, {"type": "error", "error": "not_found"})
        except (OSError, ValueError) as e:
            entry["error"] = str(e)
            status = 0
        entry["status"] = status
        self.server.recorder.record(entry)

    def form_call(self, path, entry):
        body = self.read_body(FORM_LIMIT)
        if body is None:
            return self.answer(413, {"type": "error", "message": "request too large"})
        fields = dict(urllib.parse.parse_qsl(body.decode("utf-8", "replace"), keep_blank_values=True))
        user, ok = self.signed_in(fields)
        entry.update({"user": user, "passwordOk": ok,
                      "fields": {k: v for k, v in fields.items() if k != "parola"}})
        if not ok:
            return self.answer(200, {"type": "error", "message": "Invalid username or password"})
        config = self.server.config
        if path == "/api/servers":
            return self.answer(200, dict({"type": "success"}, **config["servers"]))
        account = config["account"]
        answer = {
            "type": "success",
            "status": account["status"],
            "expiration": account["expiration"],
            "sessions": account["sessions"],
            "servers_rev": config["servers"]["rev"],
            "support_upload": account["support_upload"],
        }
        if "features" in account:  # a test gives the account features
            answer["features"] = account["features"]
        return self.answer(200, answer)

    def upload(self, entry):
        content_type = self.headers.get("Content-Type", "")
        entry["contentType"] = content_type
        if not content_type.startswith("multipart/form-data"):
            self.read_body(UPLOAD_LIMIT)
            return self.answer(415, {"type": "error", "error": "unsupported_media_type"})
        if "Content-Length" not in self.headers:
            return self.answer(411, {"type": "error", "error": "length_required"})
        body = self.read_body(UPLOAD_LIMIT)
        if body is None:
            return self.answer(413, {"type": "error", "error": "payload_too_large"})
        entry["bytes"] = len(body)
        parsed = parse_multipart(body, content_type)
        if parsed is None:
            return self.answer(400, {"type": "error", "error": "bad_request", "reason": "multipart"})
        fields, files = parsed
        user, ok = self.signed_in(fields)
        shown = {k: v for k, v in fields.items() if k != "parola"}
        entry.update({"user": user, "passwordOk": ok, "fields": shown, "files": sorted(files)})
        if not ok:
            return self.answer(401, {"type": "error", "error": "invalid_credentials"})
        package = files.get("package")
        upload_id = fields.get("upload_id", "")
        if package is None or not UPLOAD_ID.match(upload_id) or fields.get("consent") != "1":
            return self.answer(400, {"type": "error", "error": "bad_request"})
        if len(package) > self.server.config["account"]["support_upload"]["max_bytes"]:
            return self.answer(413, {"type": "error", "error": "payload_too_large"})
        ref, duplicate = self.server.recorder.keep_upload(upload_id, shown, package)
        if ref is None:
            return self.answer(429, {"type": "error", "error": "rate_limited", "limit": "day"})
        entry.update({"uploadId": upload_id, "reference": ref, "duplicate": duplicate})
        return self.answer(200, {"type": "ok", "id": ref, "duplicate": duplicate})


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, config, recorder):
        super().__init__((config["address"], config["port"]), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(config["cert"], config["key"])
        # The handshake runs in the connection's own thread, so a client that
        # stalls in it holds up nobody else.
        self.socket = context.wrap_socket(self.socket, server_side=True, do_handshake_on_connect=False)
        self.config = config
        self.recorder = recorder

    def handle_error(self, request, client_address):  # a client that broke off
        pass


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    config = load_config(sys.argv[1])
    server = Server(config, Recorder(sys.argv[2]))
    print("account stand-in listening on %s:%d" % (config["address"], config["port"]), flush=True)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
