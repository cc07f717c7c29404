"""A loopback server that answers like the Hugging Face hub, for the tests
of model references (hf:owner/repo...).

    python3 hub_server.py ROOT [LIFETIME_SECONDS]

Binds 127.0.0.1 on a free port, prints the port on the first line of stdout
and serves the repositories in ROOT/OWNER/REPO/ (their files, in subfolders
too) as the hub's API and file routes do:
  GET /api/models/OWNER/REPO/refs                      the branch main and its commit
  GET /api/models/OWNER/REPO/tree/COMMIT?recursive=... the files: path, size, oid, and
                                                       lfs {oid: sha256, size} for .gguf files
  GET /OWNER/REPO/resolve/COMMIT/PATH                  302 to the same file at
                                                       http://localhost:PORT/cdn/... (another
                                                       host name, as the hub sends files
                                                       from another host)
  GET /cdn/OWNER/REPO/PATH                             the file; honours "Range: bytes=N-"
A repository may hold control files:
  .token     gated: the API and resolve routes answer 401 without
             "Authorization: Bearer <its content>"
  .damaged   file paths (one a line) served with their first byte changed
             (the listed SHA-256 is the true one)
  .cut       file paths whose first whole (not ranged) transfer stops half-way
  .norange   file paths served whole even when a range is asked for
  .slow      file paths sent at about 64 KiB a second
Every request is appended to ROOT/../requests.log as
"METHOD PATH range=RANGE auth=yes|no" (never the token itself). Stops by
itself after LIFETIME_SECONDS (default 300).
"""
import hashlib
import http.server
import json
import os
import sys
import threading
import time
import urllib.parse

root = os.path.abspath(sys.argv[1])
lifetime = float(sys.argv[2]) if len(sys.argv) > 2 else 300.0
request_log = os.path.join(os.path.dirname(root), "requests.log")
lock = threading.Lock()
cut_done = set()


def repo_dir(owner, repo):
    path = os.path.join(root, owner, repo)
    return path if os.path.isdir(path) else None


def control(folder, name):
    path = os.path.join(folder, name)
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [line.strip() for line in f if line.strip()]


def commit_of(owner, repo):
    return hashlib.sha1(f"{owner}/{repo}".encode()).hexdigest()


def repo_files(folder):
    out = []
    for base, _, names in os.walk(folder):
        for name in sorted(names):
            if name.startswith("."):
                continue
            full = os.path.join(base, name)
            out.append(os.path.relpath(full, folder).replace(os.sep, "/"))
    return sorted(out)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def note(self):
        auth = "yes" if self.headers.get("Authorization") else "no"
        with lock, open(request_log, "a") as f:
            f.write(f"GET {self.path} range={self.headers.get('Range', '-')} auth={auth}\n")

    def answer(self, status, body, content_type="application/json", headers=()):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def allowed(self, folder):
        token = control(folder, ".token")
        if not token:
            return True
        if self.headers.get("Authorization") == f"Bearer {token[0]}":
            return True
        self.answer(401, {"error": "Access to this model is restricted. You must have access to it and be authenticated to access it. Please log in."})
        return False

    def do_GET(self):
        self.note()
        url = urllib.parse.urlsplit(self.path)
        parts = [urllib.parse.unquote(p) for p in url.path.split("/")[1:]]
        if len(parts) >= 5 and parts[:2] == ["api", "models"]:
            owner, repo, what = parts[2], parts[3], parts[4]
            folder = repo_dir(owner, repo)
            if folder is None:
                return self.answer(404, {"error": "Repository not found"})
            if not self.allowed(folder):
                return
            commit = commit_of(owner, repo)
            if what == "refs":
                return self.answer(200, {"branches": [{"name": "main", "ref": "refs/heads/main", "targetCommit": commit}],
                                         "converts": [], "tags": []})
            if what == "tree" and len(parts) >= 6 and parts[5] == commit:
                listing = []
                for rel in repo_files(folder):
                    with open(os.path.join(folder, rel), "rb") as f:
                        data = f.read()
                    git_oid = hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()
                    item = {"type": "file", "path": rel, "size": len(data), "oid": git_oid}
                    if rel.endswith(".gguf"):
                        item["lfs"] = {"oid": hashlib.sha256(data).hexdigest(), "size": len(data),
                                       "pointerSize": 134}
                    listing.append(item)
                return self.answer(200, listing)
            return self.answer(404, {"error": "Invalid request"})
        if len(parts) >= 5 and parts[2] == "resolve":
            owner, repo, commit, rel = parts[0], parts[1], parts[3], "/".join(parts[4:])
            folder = repo_dir(owner, repo)
            if folder is None or commit != commit_of(owner, repo) or not os.path.isfile(os.path.join(folder, rel)):
                return self.answer(404, {"error": "Entry not found"})
            if not self.allowed(folder):
                return
            port = self.server.server_address[1]
            target = f"http://localhost:{port}/cdn/{owner}/{repo}/{urllib.parse.quote(rel)}"
            return self.answer(302, b"", "text/plain", [("Location", target)])
        if len(parts) >= 4 and parts[0] == "cdn":
            owner, repo, rel = parts[1], parts[2], "/".join(parts[3:])
            folder = repo_dir(owner, repo)
            path = os.path.join(folder, rel) if folder else None
            if path is None or not os.path.isfile(path):
                return self.answer(404, b"not found", "text/plain")
            with open(path, "rb") as f:
                data = f.read()
            if rel in control(folder, ".damaged"):
                data = bytes([data[0] ^ 0xFF]) + data[1:]
            start = 0
            wanted = self.headers.get("Range", "")
            if wanted.startswith("bytes=") and rel not in control(folder, ".norange"):
                start = int(wanted[len("bytes="):].split("-")[0])
                if start >= len(data):
                    return self.answer(416, b"", "text/plain", [("Content-Range", f"bytes */{len(data)}")])
            key = (owner, repo, rel)
            if start == 0 and rel in control(folder, ".cut") and key not in cut_done:
                cut_done.add(key)
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Accept-Ranges", "bytes")
                self.end_headers()
                self.wfile.write(data[: len(data) // 2])
                self.wfile.flush()
                self.close_connection = True
                return
            if start > 0:
                self.send_response(206)
                self.send_header("Content-Range", f"bytes {start}-{len(data) - 1}/{len(data)}")
            else:
                self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Accept-Ranges", "bytes")
            self.send_header("Content-Length", str(len(data) - start))
            self.end_headers()
            if rel in control(folder, ".slow"):
                try:
                    for at in range(start, len(data), 16384):
                        self.wfile.write(data[at:at + 16384])
                        self.wfile.flush()
                        time.sleep(0.25)
                except OSError:
                    pass
                self.close_connection = True
                return
            self.wfile.write(data[start:])
            return
        return self.answer(404, b"not found", "text/plain")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
threading.Timer(lifetime, server.shutdown).start()
server.serve_forever()
