#!/usr/bin/env python3
"""Stand-in for the Zarvo service: agent API, web application and update
repository behind one HTTPS listener, scripted through a plain-HTTP control API.

    service.py --listen 127.0.0.1:443 --control 127.0.0.1:8081 \
        --cert FILE --key FILE [--repo-dir DIR] [--state FILE] [--tls-max 1.1]
        [--default-host agent|app|updates] [--verbose]

Requests are routed by the first label of their Host header ("agent", "app",
"updates"); --default-host names the service for any other host (for example a
bare loopback address). Port 0 picks a free port; once both listeners are bound
one JSON line {"listen": "host:port", "control": "host:port"} is printed on
standard output. Only the Python standard library is used.
"""

import argparse
import json
import os
import signal
import socket
import ssl
import sys
import tempfile
import threading
import urllib.parse
import warnings
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SERVICES = ("agent", "app", "updates")
REPOSITORY_PREFIX = "/repository/"

DOCTOR_ANSWER = {"isEnrolled": True, "domainName": "example.com", "userEmail": "owner@example.com"}
TARGET_ANSWER = {"target": "2.18.0"}

TLS_VERSIONS = {
    "1.0": ssl.TLSVersion.TLSv1,
    "1.1": ssl.TLSVersion.TLSv1_1,
    "1.2": ssl.TLSVersion.TLSv1_2,
    "1.3": ssl.TLSVersion.TLSv1_3,
}

RESPONSE_KEYS = {"status", "reason", "body", "headers", "delay", "hang", "drop",
                 "stall_after_headers", "cut_after", "body_size", "chunked"}

# Filler bodies (body_size) are written in pieces of this size, never held whole.
FILLER_PIECE = 64 * 1024


class BadInput(Exception):
    """A control request that cannot be used; its text goes back to the caller."""


def parse_address(text):
    host, sep, port = text.rpartition(":")
    if not sep or not port.isdigit():
        raise argparse.ArgumentTypeError(f"address must be HOST:PORT, got {text!r}")
    return host.strip("[]"), int(port)


def format_address(server):
    host, port = server.server_address[:2]
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


def host_without_port(host):
    if host.startswith("["):
        return host[1 : host.find("]")] if "]" in host else host
    if host.count(":") == 1:
        return host.split(":", 1)[0]
    return host


def validate_response(response, index):
    where = f"responses[{index}]"
    if not isinstance(response, dict):
        raise BadInput(f"{where} must be an object")
    unknown = set(response) - RESPONSE_KEYS
    if unknown:
        raise BadInput(f"{where}: unknown keys {sorted(unknown)}")
    status = response.get("status", 200)
    if not isinstance(status, int) or isinstance(status, bool) or not 100 <= status <= 599:
        raise BadInput(f"{where}.status must be an integer from 100 to 599")
    if "reason" in response and not isinstance(response["reason"], str):
        raise BadInput(f"{where}.reason must be a string")
    headers = response.get("headers", {})
    if not isinstance(headers, dict) or not all(
        isinstance(k, str) and isinstance(v, str) for k, v in headers.items()
    ):
        raise BadInput(f"{where}.headers must be an object of strings")
    for name, value in headers.items():
        if any(c in name + value for c in "\r\n\0"):
            raise BadInput(f"{where}.headers: line breaks are not allowed")
    delay = response.get("delay", 0)
    if not isinstance(delay, (int, float)) or isinstance(delay, bool) or delay < 0:
        raise BadInput(f"{where}.delay must be a non-negative number of seconds")
    for flag in ("hang", "drop", "stall_after_headers", "chunked"):
        if not isinstance(response.get(flag, False), bool):
            raise BadInput(f"{where}.{flag} must be true or false")
    for count in ("cut_after", "body_size"):
        value = response.get(count, 0)
        if not isinstance(value, int) or isinstance(value, bool) or value < 0:
            raise BadInput(f"{where}.{count} must be a non-negative integer")
    if "body_size" in response and "body" in response:
        raise BadInput(f"{where}: body and body_size exclude each other")


class Store:
    """Everything the control API changes, shared by all connection threads."""

    def __init__(self, state_file):
        self.lock = threading.Lock()
        self.scripts = {}  # (host, method, path) -> {"responses": [...], "next": int}
        self.log = []
        self.release = threading.Event()  # set on reset: ends hangs and delays
        self.connections = 0
        self.state_file = state_file
        self.state = {}
        # The listener's TLS context for new connections; POST /certificate
        # replaces it, reset goes back to the one it started with.
        self.tls = None
        self.start_tls = None
        self.make_tls = None  # (cert file, key file) -> context
        if state_file and os.path.exists(state_file):
            with open(state_file, encoding="utf-8") as f:
                self.state = self.checked_state(json.load(f))

    def next_connection_id(self):
        with self.lock:
            self.connections += 1
            return self.connections

    def record(self, entry):
        with self.lock:
            self.log.append(entry)
            return self.release

    def requests(self):
        with self.lock:
            return list(self.log)

    def add_script(self, script):
        if not isinstance(script, dict):
            raise BadInput("script must be a JSON object")
        host = script.get("host", "*")
        if host not in SERVICES + ("*",):
            raise BadInput('host must be "agent", "app", "updates" or "*"')
        method = script.get("method", "*")
        path = script.get("path")
        if not isinstance(method, str) or not method:
            raise BadInput("method must be a non-empty string")
        if not isinstance(path, str) or not path.startswith("/"):
            raise BadInput('path must be a string starting with "/"')
        responses = script.get("responses")
        if not isinstance(responses, list) or not responses:
            raise BadInput("responses must be a non-empty list")
        for index, response in enumerate(responses):
            validate_response(response, index)
        with self.lock:
            self.scripts[(host, method.upper(), path)] = {"responses": responses, "next": 0}

    def scripted(self, service, method, path):
        """The next scripted answer for a request, or None; the last one repeats."""
        with self.lock:
            for key in ((service, method, path), (service, "*", path), ("*", method, path),
                        ("*", "*", path)):
                script = self.scripts.get(key)
                if script is not None:
                    responses = script["responses"]
                    response = responses[min(script["next"], len(responses) - 1)]
                    script["next"] += 1
                    return response
        return None

    def set_certificate(self, request):
        if not isinstance(request, dict) or not all(
            isinstance(request.get(k), str) for k in ("cert", "key")
        ):
            raise BadInput('certificate must be {"cert": FILE, "key": FILE}')
        try:
            tls = self.make_tls(request["cert"], request["key"])
        except (OSError, ssl.SSLError) as e:
            raise BadInput(f"certificate: {e}")
        with self.lock:
            self.tls = tls

    def reset(self):
        with self.lock:
            self.scripts.clear()
            self.log.clear()
            self.tls = self.start_tls
            self.release.set()
            self.release = threading.Event()

    @staticmethod
    def checked_state(state):
        if not isinstance(state, dict) or not all(
            isinstance(k, str) and isinstance(v, str) for k, v in state.items()
        ):
            raise BadInput("state must be a JSON object of strings")
        return dict(state)

    def set_state(self, state):
        state = self.checked_state(state)
        with self.lock:
            self.state = state
            if self.state_file:
                directory = os.path.dirname(os.path.abspath(self.state_file))
                fd, tmp = tempfile.mkstemp(dir=directory, prefix=".state-")
                with os.fdopen(fd, "w", encoding="utf-8") as f:
                    json.dump(state, f)
                os.replace(tmp, self.state_file)

    def get_state(self):
        with self.lock:
            return dict(self.state)


def json_answer(status, value):
    return {"status": status, "body": json.dumps(value),
            "headers": {"Content-Type": "application/json"}}


def matches_state(state, pairs):
    """True when every state key that is set equals the request's value."""
    return all(key not in state or state[key] == value for key, value in pairs)


def graphql_answer(store, body):
    try:
        request = json.loads(body)
    except ValueError:
        return json_answer(400, {"errors": [{"message": "request body is not JSON"}]})
    if not isinstance(request, dict) or not isinstance(request.get("query"), str):
        return json_answer(400, {"errors": [{"message": "request has no query"}]})
    query = request["query"]
    variables = request.get("variables") or {}
    if not isinstance(variables, dict):
        return json_answer(400, {"errors": [{"message": "variables must be an object"}]})
    state = store.get_state()

    def var(name):
        value = variables.get(name)
        return value if isinstance(value, str) else None

    if "registerDeviceBySecret" in query:
        ok = matches_state(
            state, [("secret", var("secret")), ("email", var("email")), ("uuid", var("uuid"))]
        ) and None not in (var("secret"), var("email"), var("uuid"))
        return json_answer(200, {"data": {"registerDeviceBySecret": ok}})
    if "deactivateDeviceByNodeKey" in query:
        ok = matches_state(
            state, [("secret", var("secret")), ("node_key", var("nodeKey"))]
        ) and None not in (var("secret"), var("nodeKey"))
        if ok:
            return json_answer(200, {"data": {"deactivateDeviceByNodeKey": {"success": True}}})
        return json_answer(200, {
            "data": {"deactivateDeviceByNodeKey": None},
            "errors": [{"message": "invalid secret or node key",
                        "path": ["deactivateDeviceByNodeKey"]}],
        })
    return json_answer(400, {"errors": [{"message": "unsupported operation"}]})


def doctor_answer(store, query):
    node_key = urllib.parse.parse_qs(query).get("node_key", [""])[0]
    expected = store.get_state().get("node_key")
    if not node_key or (expected is not None and node_key != expected):
        return json_answer(400, {"error": "invalid node key"})
    return json_answer(200, DOCTOR_ANSWER)


def repository_answer(repo_dir, method, path):
    if method not in ("GET", "HEAD") or not path.startswith(REPOSITORY_PREFIX) or not repo_dir:
        return {"status": 404, "body": "not found\n"}
    relative = urllib.parse.unquote(path[len(REPOSITORY_PREFIX):])
    root = os.path.realpath(repo_dir)
    full = os.path.realpath(os.path.join(root, relative))
    # Nothing outside the repository directory is served, whatever the path says.
    if not full.startswith(root + os.sep) or not os.path.isfile(full):
        return {"status": 404, "body": "not found\n"}
    with open(full, "rb") as f:
        data = f.read()
    kind = "application/json" if full.endswith(".json") else "application/octet-stream"
    return {"status": 200, "body": data, "headers": {"Content-Type": kind}}


def default_answer(server, service, method, path, query, body):
    agent_routes = {
        ("POST", "/betatelemetry"): lambda: json_answer(200, {}),
        ("POST", "/check-registration"): lambda: json_answer(200, {}),
        ("GET", "/"): lambda: {"status": 200, "body": "OK\n"},
        ("GET", "/doctor"): lambda: doctor_answer(server.store, query),
        ("GET", "/target"): lambda: json_answer(200, TARGET_ANSWER),
    }
    if service == "agent":
        route = agent_routes.get((method, path))
        if route:
            return route()
        if any(p == path for _, p in agent_routes):
            return {"status": 405, "body": "method not allowed\n"}
        return {"status": 404, "body": "not found\n"}
    if service == "app":
        if path == "/graphql":
            if method != "POST":
                return {"status": 405, "body": "method not allowed\n"}
            return graphql_answer(server.store, body)
        return {"status": 404, "body": "not found\n"}
    if service == "updates":
        return repository_answer(server.repo_dir, method, path)
    return {"status": 421, "body": "unknown host\n"}


class ServiceHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, so that clients can reuse connections
    # The head and the body go out in separate writes; without TCP_NODELAY the
    # body waits for the client's delayed acknowledgement (about 40 ms).
    disable_nagle_algorithm = True
    server_version = "zarvo-standin"
    sys_version = ""

    def setup(self):
        self.connection_id = self.server.store.next_connection_id()
        super().setup()

    def log_message(self, format, *args):
        if self.server.verbose:
            super().log_message(format, *args)

    def do_GET(self):
        self.serve()

    do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = do_GET

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def serve(self):
        host = self.headers.get("Host", "")
        label = host_without_port(host).split(".")[0].lower()
        service = label if label in SERVICES else self.server.default_host
        try:
            body = self.read_body()
        except ValueError:
            self.send_error(400, "bad request body")
            return
        url = urllib.parse.urlsplit(self.path)
        # Repeated fields are joined as HTTP allows, so a doubled header shows.
        headers, names = {}, {}
        for name, value in self.headers.items():
            key = names.setdefault(name.lower(), name)
            headers[key] = f"{headers[key]}, {value}" if key in headers else value
        release = self.server.store.record({
            "host": host,
            "service": service,
            "method": self.command,
            "path": url.path,
            "query": url.query,
            "headers": headers,
            "body": body.decode("utf-8", errors="replace"),
            "connection": self.connection_id,
        })
        answer = self.server.store.scripted(service, self.command, url.path)
        if answer is None:
            answer = default_answer(self.server, service, self.command, url.path, url.query,
                                    body)
        self.answer(answer, release)

    def answer(self, answer, release):
        if answer.get("delay"):
            release.wait(answer["delay"])
        if answer.get("hang"):
            release.wait()
            self.close_connection = True
            return
        if answer.get("drop"):
            self.close_connection = True
            return
        body = answer.get("body", "")
        if isinstance(body, str):
            data = body.encode("utf-8")
        elif isinstance(body, bytes):
            data = body
        else:
            data = json.dumps(body).encode("utf-8")
        size = answer.get("body_size", len(data))
        chunked = answer.get("chunked", False)
        status = answer.get("status", 200)
        self.send_response(status, answer.get("reason"))
        headers = answer.get("headers", {})
        for name, value in headers.items():
            self.send_header(name, value)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        elif not any(name.lower() == "content-length" for name in headers):
            self.send_header("Content-Length", str(size))
        self.end_headers()
        self.wfile.flush()
        if answer.get("stall_after_headers"):
            # The answer has begun; the rest never comes (until reset).
            release.wait()
            self.close_connection = True
            return
        if self.command == "HEAD":
            return
        limit = answer.get("cut_after", size)
        sent = 0
        for piece in self.body_pieces(data, size):
            piece = piece[: max(0, limit - sent)]
            if piece:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece) if chunked else piece)
                sent += len(piece)
            if sent >= limit:
                break
        if sent < size:
            # Closing mid-body: what was announced never all arrives.
            self.wfile.flush()
            self.close_connection = True
            return
        if chunked:
            self.wfile.write(b"0\r\n\r\n")

    @staticmethod
    def body_pieces(data, size):
        """The body: the given data, or `size` bytes of filler written piece by piece."""
        if size == len(data):
            yield data
            return
        left = size
        while left > 0:
            piece = min(left, FILLER_PIECE)
            yield b"x" * piece
            left -= piece


class ServiceServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, store, repo_dir, default_host, verbose):
        self.store = store
        self.repo_dir = repo_dir
        self.default_host = default_host
        self.verbose = verbose
        family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
        self.address_family = family
        super().__init__(address, ServiceHandler)

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so a client that
        # never completes one holds up nobody else.
        try:
            conn = self.store.tls.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            if self.verbose:
                print(f"TLS handshake with {client_address}: {e}", file=sys.stderr)
            return
        try:
            self.RequestHandlerClass(conn, client_address, self)
        except (ssl.SSLError, OSError):
            pass
        finally:
            conn.close()


class ControlHandler(BaseHTTPRequestHandler):
    server_version = "zarvo-standin-control"
    sys_version = ""

    def log_message(self, format, *args):
        if self.server.verbose:
            super().log_message(format, *args)

    def reply(self, status, value):
        data = (json.dumps(value, indent=1) + "\n").encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def read_json(self):
        length = int(self.headers.get("Content-Length") or 0)
        text = self.rfile.read(length).decode("utf-8") if length else ""
        try:
            return json.loads(text) if text else None
        except ValueError as e:
            raise BadInput(f"body is not JSON: {e}")

    def do_GET(self):
        store = self.server.store
        if self.path == "/requests":
            self.reply(200, store.requests())
        elif self.path == "/state":
            self.reply(200, store.get_state())
        else:
            self.reply(404, {"error": f"no such control endpoint: GET {self.path}"})

    def do_POST(self):
        store = self.server.store
        try:
            if self.path == "/script":
                store.add_script(self.read_json())
            elif self.path == "/reset":
                store.reset()
            elif self.path == "/state":
                store.set_state(self.read_json())
            elif self.path == "/certificate":
                store.set_certificate(self.read_json())
            else:
                self.reply(404, {"error": f"no such control endpoint: POST {self.path}"})
                return
        except BadInput as e:
            self.reply(400, {"error": str(e)})
            return
        self.reply(200, {"ok": True})


class ControlServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, store, verbose):
        self.store = store
        self.verbose = verbose
        self.address_family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
        super().__init__(address, ControlHandler)


def tls_context(cert, key, tls_max):
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(cert, key)
    tls.set_alpn_protocols(["http/1.1"])
    if tls_max:
        maximum = TLS_VERSIONS[tls_max]
        # Old versions are offered on purpose, to show that clients refuse them.
        warnings.simplefilter("ignore", DeprecationWarning)
        if maximum < ssl.TLSVersion.TLSv1_2:
            # Old protocol versions need the weakest security level to be offered at all.
            tls.set_ciphers("DEFAULT:@SECLEVEL=0")
            tls.minimum_version = ssl.TLSVersion.TLSv1
        tls.maximum_version = maximum
    return tls


def main(argv=None):
    parser = argparse.ArgumentParser(description="Stand-in for the Zarvo service.")
    parser.add_argument("--listen", required=True, type=parse_address, help="HTTPS HOST:PORT")
    parser.add_argument("--control", required=True, type=parse_address, help="control HOST:PORT")
    parser.add_argument("--cert", required=True, help="PEM certificate (chain) of the listener")
    parser.add_argument("--key", required=True, help="PEM private key of the listener")
    parser.add_argument("--repo-dir", help="directory served under /repository/ of updates")
    parser.add_argument("--state", help="JSON file holding the GraphQL state")
    parser.add_argument("--tls-max", choices=sorted(TLS_VERSIONS), help="highest TLS version")
    parser.add_argument("--default-host", choices=SERVICES,
                        help="service for hosts whose first label names none")
    parser.add_argument("--verbose", action="store_true", help="log requests on stderr")
    args = parser.parse_args(argv)

    try:
        store = Store(args.state)
    except (OSError, ValueError, BadInput) as e:
        parser.error(f"--state {args.state}: {e}")
    try:
        tls = tls_context(args.cert, args.key, args.tls_max)
    except (OSError, ssl.SSLError) as e:
        parser.error(f"certificate: {e}")
    store.tls = store.start_tls = tls
    store.make_tls = lambda cert, key: tls_context(cert, key, args.tls_max)
    service = ServiceServer(args.listen, store, args.repo_dir, args.default_host, args.verbose)
    control = ControlServer(args.control, store, args.verbose)

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    threading.Thread(target=control.serve_forever, daemon=True).start()
    print(json.dumps({"listen": format_address(service), "control": format_address(control)}),
          flush=True)
    try:
        service.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
