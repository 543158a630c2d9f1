#!/usr/bin/env python3
"""Checks the service stand-in over real HTTPS: routing, defaults, scripts,
the request log, GraphQL state, the update repository and servicectl."""

import contextlib
import http.client
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
SERVICE = os.path.join(HERE, "service.py")
SERVICECTL = os.path.join(HERE, "servicectl")


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_certificate(directory):
    """A CA and a server certificate for 127.0.0.1 signed by it."""
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=stand-in test CA",
            cwd=directory)
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1", cwd=directory)
    with open(os.path.join(directory, "ext.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf",
            cwd=directory)


class StandinTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="standin-test-")
        make_certificate(cls.dir)
        cls.repo = os.path.join(cls.dir, "repo")
        os.makedirs(os.path.join(cls.repo, "targets", "versions", "2.18.0"))
        with open(os.path.join(cls.repo, "root.json"), "w") as f:
            f.write('{"signed": {}}')
        with open(os.path.join(cls.repo, "targets/versions/2.18.0/zarvo-amd64.deb"), "wb") as f:
            f.write(b"\x00package\xff")
        with open(os.path.join(cls.dir, "secret.txt"), "w") as f:
            f.write("outside the repository")
        cls.state_file = os.path.join(cls.dir, "state.json")
        cls.process = subprocess.Popen(
            [sys.executable, SERVICE, "--listen", "127.0.0.1:0", "--control", "127.0.0.1:0",
             "--cert", os.path.join(cls.dir, "server.pem"),
             "--key", os.path.join(cls.dir, "server.key"),
             "--repo-dir", cls.repo, "--state", cls.state_file],
            stdout=subprocess.PIPE, text=True)
        ready = json.loads(cls.process.stdout.readline())
        cls.port = int(ready["listen"].rsplit(":", 1)[1])
        cls.control = ready["control"]
        cls.tls = ssl.create_default_context(cafile=os.path.join(cls.dir, "ca.pem"))

    @classmethod
    def tearDownClass(cls):
        cls.process.terminate()
        cls.process.wait(10)
        cls.process.stdout.close()
        shutil.rmtree(cls.dir)

    def setUp(self):
        self.ctl("reset")
        self.ctl("state", "{}")

    def ctl(self, *args):
        env = dict(os.environ, ZARVO_SERVICE_CONTROL=self.control)
        done = subprocess.run([sys.executable, SERVICECTL, *args], env=env, capture_output=True,
                              text=True)
        if done.returncode != 0:
            raise AssertionError(f"servicectl {args}: {done.stderr}")
        return done.stdout

    def script(self, host, method, path, *responses):
        self.ctl("script", json.dumps(
            {"host": host, "method": method, "path": path, "responses": list(responses)}))

    def requests(self):
        return json.loads(self.ctl("requests"))

    def connect(self):
        return http.client.HTTPSConnection("127.0.0.1", self.port, context=self.tls, timeout=10)

    def call(self, host, method, path, body=None, conn=None, headers=None):
        own = conn is None
        conn = conn or self.connect()
        try:
            conn.request(method, path, body=body, headers={"Host": host, **(headers or {})})
            response = conn.getresponse()
            return response.status, response.reason, response.read(), response
        finally:
            if own:
                conn.close()

    def test_default_answers_by_host(self):
        cases = [
            ("agent.zarvo.io", "POST", "/betatelemetry", "{}", 200, {}),
            ("agent.eu.zarvo.io", "POST", "/check-registration", "{}", 200, {}),
            ("agent.zarvo.io", "GET", "/target?os=linux", None, 200, {"target": "2.18.0"}),
            ("agent.zarvo.io", "GET", "/doctor?node_key=k", None, 200,
             {"isEnrolled": True, "domainName": "example.com", "userEmail": "owner@example.com"}),
            ("agent.zarvo.io", "GET", "/doctor", None, 400, None),
            ("agent.zarvo.io", "GET", "/nothing", None, 404, None),
            ("agent.zarvo.io", "GET", "/betatelemetry", None, 405, None),
            ("app.zarvo.io", "GET", "/target", None, 404, None),
            ("127.0.0.1", "GET", "/", None, 421, None),
        ]
        for host, method, path, body, status, answer in cases:
            with self.subTest(host=host, method=method, path=path):
                got, _, data, _ = self.call(host, method, path, body)
                self.assertEqual(got, status)
                if answer is not None:
                    self.assertEqual(json.loads(data), answer)
        status, _, _, _ = self.call("agent.aus.zarvo.io:443", "GET", "/")
        self.assertEqual(status, 200)

    def test_scripts_answer_in_order_and_the_last_repeats(self):
        self.ctl("script", json.dumps({
            "host": "agent", "method": "POST", "path": "/check-registration",
            "responses": [
                {"status": 503},
                {"status": 403, "reason": "Nope", "body": {"status": "INVALID_DOMAIN"},
                 "headers": {"X-Test": "yes"}},
            ]}))
        got = [self.call("agent.zarvo.io", "POST", "/check-registration", "{}") for _ in range(3)]
        self.assertEqual([(s, r) for s, r, _, _ in got],
                         [(503, "Service Unavailable"), (403, "Nope"), (403, "Nope")])
        self.assertEqual(json.loads(got[2][2]), {"status": "INVALID_DOMAIN"})
        self.assertEqual(got[2][3].getheader("X-Test"), "yes")
        # Another host and another method keep their defaults.
        self.assertEqual(self.call("app.zarvo.io", "POST", "/check-registration", "{}")[0], 404)
        self.assertEqual(self.call("agent.zarvo.io", "GET", "/check-registration")[0], 405)

    def test_exact_host_script_wins_over_wildcard(self):
        self.script("*", "GET", "/", {"status": 500})
        self.script("agent", "GET", "/", {"status": 204})
        self.assertEqual(self.call("agent.zarvo.io", "GET", "/")[0], 204)
        self.assertEqual(self.call("updates.zarvo.io", "GET", "/")[0], 500)

    def test_request_log_and_connection_ids(self):
        with contextlib.closing(self.connect()) as conn:
            self.call("agent.zarvo.io", "POST", "/betatelemetry?x=1", '{"data":{}}', conn,
                      {"X-Dup": "a"})
            self.call("agent.zarvo.io", "GET", "/", None, conn)
        self.call("agent.zarvo.io", "GET", "/")
        log = self.requests()
        self.assertEqual(len(log), 3)
        first = log[0]
        self.assertEqual((first["host"], first["service"], first["method"], first["path"],
                          first["query"], first["body"]),
                         ("agent.zarvo.io", "agent", "POST", "/betatelemetry", "x=1",
                          '{"data":{}}'))
        self.assertEqual(first["headers"]["X-Dup"], "a")
        self.assertEqual(log[0]["connection"], log[1]["connection"])
        self.assertNotEqual(log[1]["connection"], log[2]["connection"])

    def test_repeated_header_fields_are_joined(self):
        with contextlib.closing(self.connect()) as conn:
            conn.putrequest("GET", "/", skip_host=True)
            conn.putheader("Host", "agent.zarvo.io")
            conn.putheader("User-Agent", "one")
            conn.putheader("user-agent", "two")
            conn.endheaders()
            conn.getresponse().read()
        self.assertEqual(self.requests()[0]["headers"]["User-Agent"], "one, two")

    def test_hang_holds_the_connection_until_reset_and_drop_closes_it(self):
        self.script("agent", "GET", "/hang", {"hang": True})
        self.script("agent", "GET", "/drop", {"drop": True})
        with self.assertRaises(http.client.RemoteDisconnected):
            self.call("agent.zarvo.io", "GET", "/drop")

        outcome = []

        def hang():
            try:
                self.call("agent.zarvo.io", "GET", "/hang")
                outcome.append("answered")
            except (http.client.HTTPException, OSError) as e:
                outcome.append(type(e).__name__)

        thread = threading.Thread(target=hang)
        thread.start()
        thread.join(0.5)
        self.assertTrue(thread.is_alive(), "a hanging answer came back")
        self.ctl("reset")
        thread.join(10)
        self.assertFalse(thread.is_alive())
        self.assertEqual(outcome, ["RemoteDisconnected"])

    def test_faults_mid_answer(self):
        self.script("agent", "GET", "/stall", {"status": 200, "body": "{}", "stall_after_headers": True})
        self.script("agent", "GET", "/cut", {"body": "0123456789", "cut_after": 4})
        self.script("agent", "GET", "/big", {"body_size": 300000})
        self.script("agent", "GET", "/bigchunked", {"body_size": 300000, "chunked": True})
        self.script("agent", "GET", "/chunkcut", {"body_size": 300000, "chunked": True,
                                                  "cut_after": 70000})

        # Headers come, the body never does.
        conn = self.connect()
        conn.sock = None
        conn.timeout = 1
        conn.request("GET", "/stall", headers={"Host": "agent.zarvo.io"})
        response = conn.getresponse()
        self.assertEqual((response.status, response.getheader("Content-Length")), (200, "2"))
        with self.assertRaises((TimeoutError, socket.timeout)):
            response.read()
        conn.close()

        with self.assertRaises(http.client.IncompleteRead) as cut:
            self.call("agent.zarvo.io", "GET", "/cut")
        self.assertEqual(cut.exception.partial, b"0123")

        status, _, body, response = self.call("agent.zarvo.io", "GET", "/big")
        self.assertEqual((status, response.getheader("Content-Length"), body), (200, "300000", b"x" * 300000))
        status, _, body, response = self.call("agent.zarvo.io", "GET", "/bigchunked")
        self.assertEqual((status, response.getheader("Transfer-Encoding"), len(body)),
                         (200, "chunked", 300000))
        with self.assertRaises(http.client.IncompleteRead) as cut:
            self.call("agent.zarvo.io", "GET", "/chunkcut")
        self.assertEqual(len(cut.exception.partial), 70000)

        self.ctl("reset")  # ends the stalled answer

    def test_certificate_can_be_replaced_until_reset(self):
        other = os.path.join(self.dir, "other")
        os.makedirs(other, exist_ok=True)
        make_certificate(other)
        self.ctl("certificate", os.path.join(other, "server.pem"), os.path.join(other, "server.key"))
        with self.assertRaises(ssl.SSLCertVerificationError):
            self.call("agent.zarvo.io", "GET", "/")
        trusting_other = ssl.create_default_context(cafile=os.path.join(other, "ca.pem"))
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=trusting_other, timeout=10)
        self.assertEqual(self.call("agent.zarvo.io", "GET", "/", conn=conn)[0], 200)
        conn.close()
        self.ctl("reset")
        self.assertEqual(self.call("agent.zarvo.io", "GET", "/")[0], 200)

    def test_delay_waits_before_answering(self):
        self.ctl("script", '{"host": "agent", "path": "/", "responses": [{"delay": 0.3}]}')
        begin = time.monotonic()
        self.assertEqual(self.call("agent.zarvo.io", "GET", "/")[0], 200)
        self.assertGreaterEqual(time.monotonic() - begin, 0.3)

    def test_graphql_follows_the_state(self):
        register = ("mutation registerWithSecret($secret: String!, $email: String!, "
                    "$uuid: String!) { registerDeviceBySecret(uuid: $uuid, secret: $secret, "
                    "ownerEmail: $email) }")
        deactivate = ("mutation deactivateDeviceByNodeKey($secret: String!, $nodeKey: String!) {"
                      " deactivateDeviceByNodeKey(input: { secret: $secret, nodeKey: $nodeKey })"
                      " { ... on DeactivateDeviceByNodeKeySuccess { success } } }")
        self.ctl("state", '{"secret": "s3cret", "email": "a@b.c", "uuid": "U-1", "node_key": "nk"}')
        good = {"secret": "s3cret", "email": "a@b.c", "uuid": "U-1"}
        cases = [
            (register, good, {"data": {"registerDeviceBySecret": True}}),
            (register, {**good, "secret": "wrong"}, {"data": {"registerDeviceBySecret": False}}),
            (register, {**good, "uuid": "U-2"}, {"data": {"registerDeviceBySecret": False}}),
            (register, {"secret": "s3cret", "email": "a@b.c"},
             {"data": {"registerDeviceBySecret": False}}),
            (deactivate, {"secret": "s3cret", "nodeKey": "nk"},
             {"data": {"deactivateDeviceByNodeKey": {"success": True}}}),
        ]
        for query, variables, answer in cases:
            with self.subTest(variables=variables):
                body = json.dumps({"query": query, "variables": variables})
                status, _, data, _ = self.call("app.zarvo.io", "POST", "/graphql", body)
                self.assertEqual((status, json.loads(data)), (200, answer))
        body = json.dumps({"query": deactivate, "variables": {"secret": "s3cret", "nodeKey": "x"}})
        answer = json.loads(self.call("app.eu.zarvo.io", "POST", "/graphql", body)[2])
        self.assertIsNone(answer["data"]["deactivateDeviceByNodeKey"])
        self.assertEqual(answer["errors"][0]["message"], "invalid secret or node key")
        # The state is kept in its file for a restarted stand-in.
        with open(self.state_file) as f:
            self.assertEqual(json.load(f)["node_key"], "nk")
        self.assertEqual(self.call("agent.zarvo.io", "GET", "/doctor?node_key=other")[0], 400)
        self.assertEqual(self.call("agent.zarvo.io", "GET", "/doctor?node_key=nk")[0], 200)

    def test_update_repository_serves_files_only_inside_its_directory(self):
        cases = [
            ("/repository/root.json", 200, b'{"signed": {}}'),
            ("/repository/targets/versions/2.18.0/zarvo-amd64.deb", 200, b"\x00package\xff"),
            ("/repository/2.root.json", 404, None),
            ("/repository/targets", 404, None),
            ("/repository/../secret.txt", 404, None),
            ("/repository/%2e%2e/secret.txt", 404, None),
            ("/root.json", 404, None),
        ]
        for path, status, data in cases:
            with self.subTest(path=path):
                got, _, body, _ = self.call("updates.zarvo.io", "GET", path)
                self.assertEqual(got, status)
                if data is not None:
                    self.assertEqual(body, data)

    def test_control_refuses_bad_scripts(self):
        for script in ['{"path": "/"}', '{"path": "x", "responses": [{}]}',
                       '{"host": "web", "path": "/", "responses": [{}]}',
                       '{"path": "/", "responses": [{"status": 99}]}',
                       '{"path": "/", "responses": [{"stauts": 200}]}',
                       '{"path": "/", "responses": [{"cut_after": -1}]}',
                       '{"path": "/", "responses": [{"body": "x", "body_size": 5}]}', "not json"]:
            with self.subTest(script=script):
                with self.assertRaises(AssertionError) as refused:
                    self.ctl("script", script)
                self.assertIn("400", str(refused.exception))

    def test_tls_1_1_only_listener(self):
        process = subprocess.Popen(
            [sys.executable, SERVICE, "--listen", "127.0.0.1:0", "--control", "127.0.0.1:0",
             "--cert", os.path.join(self.dir, "server.pem"),
             "--key", os.path.join(self.dir, "server.key"), "--tls-max", "1.1",
             "--default-host", "agent"],
            stdout=subprocess.PIPE, text=True)
        try:
            port = int(json.loads(process.stdout.readline())["listen"].rsplit(":", 1)[1])
            with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
                with self.assertRaises(ssl.SSLError):
                    self.tls.wrap_socket(raw, server_hostname="127.0.0.1")
            # A client that still allows TLS 1.1 gets through, so the refusal above
            # is about the version.
            old = ssl.create_default_context(cafile=os.path.join(self.dir, "ca.pem"))
            old.set_ciphers("DEFAULT:@SECLEVEL=0")
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)
                old.minimum_version = ssl.TLSVersion.TLSv1_1
            with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
                with old.wrap_socket(raw, server_hostname="127.0.0.1") as conn:
                    self.assertEqual(conn.version(), "TLSv1.1")
        finally:
            process.terminate()
            process.wait(10)
            process.stdout.close()


if __name__ == "__main__":
    unittest.main()
