"""The add-on inside the real Blender, spoken to over the framed link with the token hello.

Blender runs under Xvfb (its timers do not run in background mode) with a temporary
HOME and XDG_CONFIG_HOME whose startup folder holds the add-on. Skipped, with exit
status 77 and the reason, when Blender or xvfb-run is missing.
"""

import base64
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True
ADDON = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "zelvo_connector.py")
PORT = 1998
STARTUP_SECONDS = 90  # Blender on a software renderer, on a loaded machine
SKIPPED = 77

_session = {}


def _alive(pid):
    try:
        with open("/proc/{}/stat".format(pid)) as handle:
            return handle.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def _kill(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def _descendants(root):
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/{}/stat".format(name)) as handle:
                parent = int(handle.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(parent, []).append(int(name))
    found, pending = set(), [root]
    while pending:
        for child in children.get(pending.pop(), []):
            if child not in found:
                found.add(child)
                pending.append(child)
    return found


class Link:
    """The connector's side of the link: 4-byte big-endian length, then JSON."""

    def __init__(self, token):
        self.sock = socket.create_connection(("127.0.0.1", PORT), timeout=60)
        assert self.request({"token": token, "type": "hello"}) == {"status": "success", "result": {}}

    def _read(self, count):
        data = b""
        while len(data) < count:
            chunk = self.sock.recv(count - len(data))
            if not chunk:
                raise EOFError("Blender closed the link")
            data += chunk
        return data

    def request(self, message):
        body = json.dumps(message, sort_keys=True, separators=(",", ":")).encode("utf-8")
        self.sock.sendall(struct.pack(">I", len(body)) + body)
        return json.loads(self._read(struct.unpack(">I", self._read(4))[0]))

    def call(self, command, params):
        return self.request({"params": params, "type": command})

    def close(self):
        self.sock.close()


def setUpModule():
    missing = [program for program in ("blender", "xvfb-run") if shutil.which(program) is None]
    if missing:
        raise unittest.SkipTest("{} not installed (scripts/install-deps.sh --tests installs it)".format(" and ".join(missing)))
    version = re.search(r"Blender (\d+\.\d+)", subprocess.run(["blender", "--version"], capture_output=True,
                                                              text=True).stdout)
    if version is None:
        raise unittest.SkipTest("blender --version named no version")
    with socket.socket() as probe:
        if probe.connect_ex(("127.0.0.1", PORT)) == 0:
            raise unittest.SkipTest("port {} is already taken, so the add-on could not listen".format(PORT))
    scratch = tempfile.mkdtemp(prefix="zelvo-real-blender-")
    home = os.path.join(scratch, "home")
    config = os.path.join(home, ".config")
    startup = os.path.join(config, "blender", version.group(1), "scripts", "startup")
    os.makedirs(startup)
    shutil.copyfile(ADDON, os.path.join(startup, "zelvo_connector.py"))
    environment = dict(os.environ, HOME=home, XDG_CONFIG_HOME=config)
    pid_file = os.path.join(scratch, "blender.pid")
    log = open(os.path.join(scratch, "blender.log"), "wb")
    # The shell writes its own id and then becomes Blender, so Blender can be ended by its id.
    launcher = subprocess.Popen(["xvfb-run", "-a", "-s", "-screen 0 800x600x24", "sh", "-c",
                                 'echo $$ > "$0"; exec blender', pid_file],
                                env=environment, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    _session.update(scratch=scratch, launcher=launcher, log=log, pid_file=pid_file)
    token_file = os.path.join(home, "Library", "Application Support", "Zelvo", "blender.token")
    deadline = time.monotonic() + STARTUP_SECONDS
    while time.monotonic() < deadline:
        if launcher.poll() is not None:
            raise AssertionError("Blender ended before the add-on listened; see " + log.name)
        with socket.socket() as probe:
            if probe.connect_ex(("127.0.0.1", PORT)) == 0:
                break
        time.sleep(0.2)
    else:
        raise AssertionError("the add-on did not listen within {} s".format(STARTUP_SECONDS))
    with open(token_file) as handle:
        _session["link"] = Link(handle.read().strip())


def tearDownModule():
    if "link" in _session:
        _session["link"].close()
    launcher = _session.get("launcher")
    if launcher is not None:
        started = _descendants(launcher.pid)
        with open(_session["pid_file"]) as handle:
            os.kill(int(handle.read()), signal.SIGTERM)
        try:
            launcher.wait(timeout=60)
        except subprocess.TimeoutExpired:
            for pid in _descendants(launcher.pid):
                _kill(pid)
            launcher.kill()
            launcher.wait()
            raise AssertionError("xvfb-run did not end after Blender was told to quit")
        _session["log"].close()
        # xvfb-run kills its X server on the way out without waiting for it.
        deadline = time.monotonic() + 60
        survivors = [pid for pid in started if _alive(pid)]
        while survivors and time.monotonic() < deadline:
            time.sleep(0.1)
            survivors = [pid for pid in survivors if _alive(pid)]
        # Ended either way, so a failing run leaves nothing behind either.
        for pid in survivors:
            _kill(pid)
        shutil.rmtree(_session["scratch"], ignore_errors=True)
        assert not survivors, "processes outlived the test: {}".format(survivors)


class RealBlenderTest(unittest.TestCase):
    def call(self, command, params):
        return _session["link"].call(command, params)

    def test_scene_info_describes_the_default_scene(self):
        reply = self.call("get_scene_info", {})
        self.assertEqual(reply["status"], "success", reply)
        info = reply["result"]
        self.assertIsNone(info["file"])
        self.assertEqual(info["scene"], "Scene")
        self.assertEqual(info["units"]["system"], "METRIC")
        self.assertEqual(info["objects_listed"], "3 of 3")
        self.assertEqual(sorted(obj["name"] for obj in info["objects"]), ["Camera", "Cube", "Light"])
        self.assertEqual(info["active_object"], "Cube")

    def test_execute_python_returns_the_result(self):
        self.assertEqual(self.call("execute_python", {"code": "result = 6 * 7"}),
                         {"status": "success", "result": {"success": True, "output": "", "result": "42"}})

    def test_execute_python_error_carries_the_scripts_backtrace(self):
        reply = self.call("execute_python", {"code": "def fail():\n    raise ValueError('boom')\nfail()"})
        self.assertEqual(reply["result"]["error"],
                         '  File "<zelvo>", line 3, in <module>\n  File "<zelvo>", line 2, in fail\n'
                         "ValueError: boom\n")

    def test_capture_viewport_sends_a_png(self):
        reply = self.call("capture_viewport", {"max_size": 256})
        if reply.get("message") == "Blender has no 3D viewport open to capture.":
            self.skipTest("this Blender session has no 3D view under Xvfb, so capture_viewport was not tried")
        self.assertEqual(reply["status"], "success", reply)
        png = base64.b64decode(reply["result"]["image_data"])
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(max(struct.unpack(">II", png[16:24])), 256)
        # For a reviewer: what the viewport looked like, in the folder the test ran in.
        with open("blender_viewport.png", "wb") as handle:
            handle.write(png)


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2).result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(SKIPPED if result.testsRun - len(result.skipped) <= 0 else 0)
