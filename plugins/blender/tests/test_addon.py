"""The Blender add-on under a stub `bpy`: real TCP on a free port, the timer ticked by the test."""

import base64
import importlib.util
import io
import json
import os
import select
import socket
import stat
import struct
import sys
import tempfile
import unittest
from contextlib import redirect_stdout

# The tests run from the source tree: leave no compiled files in it.
sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "stubs"))
sys.path.insert(0, HERE)

import bpy  # noqa: E402  (the stub)
import syntax_gate  # noqa: E402

HOME = tempfile.TemporaryDirectory(prefix="zelvo-blender-home-")
SCRATCH = tempfile.TemporaryDirectory(prefix="zelvo-blender-tmp-")
ADDON_PATH = os.path.join(os.path.dirname(HERE), "zelvo_connector.py")


def load_addon():
    spec = importlib.util.spec_from_file_location("zelvo_connector", ADDON_PATH)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


addon = None
CLOSED = object()


def setUpModule():
    global addon
    os.environ["HOME"] = HOME.name
    tempfile.tempdir = SCRATCH.name
    bpy.reset()
    addon = load_addon()
    addon.PORT = free_port()
    addon.register()


def tearDownModule():
    addon.unregister()
    tempfile.tempdir = None
    HOME.cleanup()
    SCRATCH.cleanup()


def token_file():
    return os.path.join(HOME.name, "Library", "Application Support", "Zelvo", "blender.token")


def read_token():
    with open(token_file()) as handle:
        return handle.read()


def tick(times=1):
    for _ in range(times):
        bpy.app.timers.tick()


def framed(body):
    if not isinstance(body, bytes):
        body = json.dumps(body).encode("utf-8")
    return struct.pack(">I", len(body)) + body


class Peer:
    """A client of the add-on; every wait ticks the add-on's timer, as Blender would."""

    def __init__(self, receive_buffer=None):
        self.sock = socket.socket()
        if receive_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.connect(("127.0.0.1", addon.PORT))
        self.pending = b""

    def send(self, *bodies):
        self.sock.sendall(b"".join(framed(body) for body in bodies))

    def _take_frame(self):
        if len(self.pending) >= 4:
            length = struct.unpack(">I", self.pending[:4])[0]
            if len(self.pending) >= 4 + length:
                body = self.pending[4:4 + length]
                self.pending = self.pending[4 + length:]
                return json.loads(body)
        return None

    def _receive(self, wait):
        if not select.select([self.sock], [], [], wait)[0]:
            return b""
        try:
            chunk = self.sock.recv(1 << 20)
        except ConnectionResetError:
            return None
        return chunk if chunk else None

    def reply(self, ticks=200):
        """The next reply frame, or CLOSED when the add-on hung up first."""
        for _ in range(ticks):
            frame = self._take_frame()
            if frame is not None:
                return frame
            tick()
            chunk = self._receive(0.01)
            if chunk is None:
                return CLOSED
            self.pending += chunk
        raise AssertionError("the add-on neither answered nor closed")

    def call(self, command, params=None):
        self.send({"type": command, "params": params if params is not None else {}})
        return self.reply()

    def hello(self):
        self.send({"type": "hello", "token": read_token()})
        return self.reply()

    def close(self):
        self.sock.close()


def authorised_peer(**options):
    peer = Peer(**options)
    assert peer.hello() == {"status": "success", "result": {}}
    return peer


class AddonCase(unittest.TestCase):
    def setUp(self):
        bpy.reset()
        for client in list(addon._clients):
            addon._drop(client)
        self.peers = []

    def tearDown(self):
        for peer in self.peers:
            peer.close()

    def peer(self, authorised=True, **options):
        peer = authorised_peer(**options) if authorised else Peer(**options)
        self.peers.append(peer)
        return peer


class TokenFileTest(AddonCase):
    def test_token_is_private_fresh_hex_and_written_whole(self):
        token = read_token()
        self.assertRegex(token, r"\A[0-9a-f]{64}\Z")
        self.assertEqual(stat.S_IMODE(os.stat(token_file()).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(token_file())).st_mode), 0o700)
        self.assertEqual(os.listdir(os.path.dirname(token_file())), ["blender.token"])
        self.assertTrue(bpy.app.timers.persistent[addon._poll])

    def test_second_register_changes_nothing(self):
        token, server = read_token(), addon._server
        addon.register()
        self.assertIs(addon._server, server)
        self.assertEqual(read_token(), token)
        self.assertEqual(bpy.app.timers.functions.count(addon._poll), 1)

    def test_taken_port_keeps_the_other_instances_token(self):
        token, server, port = read_token(), addon._server, addon.PORT
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen()
            taken = holder.getsockname()[1]
            addon._server, addon.PORT = None, taken
            printed = io.StringIO()
            try:
                with redirect_stdout(printed):
                    addon.register()
                self.assertIsNone(addon._server)
            finally:
                addon._server, addon.PORT = server, port
        self.assertIn("Zelvo connector: could not listen on port {}".format(taken),
                      printed.getvalue())
        self.assertEqual(read_token(), token)

    def test_restart_writes_a_new_token_and_refuses_the_old_one(self):
        old = read_token()
        connected = self.peer()
        addon.unregister()
        self.assertFalse(bpy.app.timers.is_registered(addon._poll))
        self.assertEqual(addon._clients, [])
        self.assertEqual(connected._receive(1.0), None)
        addon.register()
        self.assertNotEqual(read_token(), old)
        stale = self.peer(authorised=False)
        stale.send({"type": "hello", "token": old})
        self.assertEqual(stale.reply()["code"], "unauthorized")


class HelloTest(AddonCase):
    def test_refused_first_frames_get_the_unauthorised_reply_and_are_closed(self):
        cases = {
            "wrong token": {"type": "hello", "token": "0" * 64},
            "numeric token": {"type": "hello", "token": 12345},
            "no token": {"type": "hello"},
            "request before hello": {"type": "get_scene_info", "token": None},
            "not an object": ["hello"],
            "not JSON": b"hello there",
        }
        for name, body in cases.items():
            with self.subTest(name):
                peer = self.peer(authorised=False)
                peer.send(body)
                self.assertEqual(peer.reply(), addon.UNAUTHORIZED)
                self.assertIs(peer.reply(), CLOSED)

    def test_a_right_token_with_another_type_is_refused(self):
        peer = self.peer(authorised=False)
        peer.send({"type": "helo", "token": read_token()})
        self.assertEqual(peer.reply(), addon.UNAUTHORIZED)

    def test_broken_or_oversized_first_frames_are_dropped_without_reply(self):
        cases = {
            "not UTF-8": framed(b"\xff\xfe{}"),
            "announces 1025 bytes": struct.pack(">I", addon.HELLO_MAX + 1) + b"{",
        }
        for name, raw in cases.items():
            with self.subTest(name):
                peer = self.peer(authorised=False)
                peer.sock.sendall(raw)
                self.assertIs(peer.reply(), CLOSED)

    def test_a_hello_of_exactly_the_limit_is_accepted(self):
        body = json.dumps({"type": "hello", "token": read_token()}).encode()
        body += b" " * (addon.HELLO_MAX - len(body))
        peer = self.peer(authorised=False)
        peer.send(body)
        self.assertEqual(peer.reply(), {"status": "success", "result": {}})

    def test_hello_and_request_sent_together_get_both_replies_in_order(self):
        peer = self.peer(authorised=False)
        peer.send({"type": "hello", "token": read_token()},
                  {"type": "execute_python", "params": {"code": "result = 1"}})
        self.assertEqual(peer.reply()["status"], "success")
        self.assertEqual(peer.reply()["result"]["result"], "1")

    def test_a_stranger_is_dropped_after_the_hello_time_but_a_known_client_is_not(self):
        stranger = self.peer(authorised=False)
        known = self.peer()
        tick()
        for client in addon._clients:
            client.opened -= addon.HELLO_SECONDS + 1
        self.assertIs(stranger.reply(), CLOSED)
        self.assertEqual(known.call("execute_python", {"code": "result = 2"})["result"]["result"], "2")


class ClientLimitTest(AddonCase):
    def test_a_ninth_client_evicts_the_oldest_stranger(self):
        strangers = [self.peer(authorised=False) for _ in range(addon.MAX_CLIENTS)]
        tick()
        self.assertEqual(len(addon._clients), addon.MAX_CLIENTS)
        newcomer = self.peer(authorised=False)
        self.assertIs(strangers[0].reply(), CLOSED)
        for peer in (strangers[1], newcomer):
            self.assertEqual(peer.hello()["status"], "success")

    def test_a_ninth_client_is_turned_away_while_eight_are_authorised(self):
        known = [self.peer() for _ in range(addon.MAX_CLIENTS)]
        newcomer = self.peer(authorised=False)
        self.assertIs(newcomer.reply(), CLOSED)
        for peer in known:
            self.assertEqual(peer.call("get_scene_info")["status"], "success")

    def test_every_correct_hello_is_served_while_strangers_keep_connecting(self):
        replies = []
        for _ in range(20):
            flood = []

            def burst():
                # Silent connections, as many as there are slots, arriving together.
                flood.extend(socket.create_connection(("127.0.0.1", addon.PORT)) for _ in range(addon.MAX_CLIENTS))

            burst()
            tick()
            # The timer fires between the connect and the hello, and more
            # strangers arrive before the hello is read.
            peer = Peer()
            tick()
            burst()
            replies.append(peer.hello())
            peer.close()
            for sock in flood:
                sock.close()
            tick(4)  # the closed ones leave the slots and the listening queue
        self.assertEqual(replies, [{"status": "success", "result": {}}] * 20)

    def test_frame_limit_for_an_authorised_client(self):
        at_limit = self.peer()
        at_limit.sock.sendall(struct.pack(">I", addon.MAX_FRAME) + b"{")
        over_limit = self.peer()
        over_limit.sock.sendall(struct.pack(">I", addon.MAX_FRAME + 1) + b"{")
        self.assertIs(over_limit.reply(), CLOSED)
        tick(3)
        self.assertEqual(len(addon._clients), 1, "the client announcing exactly the limit waits for its body")

    def test_one_request_per_client_per_tick(self):
        bpy.served_on_ticks = []
        code = "bpy.served_on_ticks.append(bpy.app.timers.ticks)"
        peer = self.peer()
        peer.send(*[{"type": "execute_python", "params": {"code": code}}] * 3)
        for _ in range(3):
            self.assertTrue(peer.reply()["result"]["success"])
        self.assertEqual(len(set(bpy.served_on_ticks)), 3, bpy.served_on_ticks)

    def test_no_request_is_read_while_a_reply_is_unsent(self):
        bpy.marks = []
        peer = self.peer(receive_buffer=4096)
        addon._clients[-1].sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
        # Control characters cost six bytes each in JSON: a reply far larger than both buffers.
        peer.send({"type": "execute_python", "params": {"code": "print('\\x01' * 19000)"}},
                  {"type": "execute_python", "params": {"code": "bpy.marks.append(1)"}})
        tick(5)
        self.assertTrue(addon._clients[-1].output, "the first reply should still be queued")
        self.assertEqual(bpy.marks, [])
        self.assertEqual(len(peer.reply()["result"]["output"]), 19001)
        self.assertTrue(peer.reply()["result"]["success"])
        self.assertEqual(bpy.marks, [1])


class RequestTest(AddonCase):
    def test_unknown_or_malformed_requests_answer_an_error_and_keep_the_client(self):
        cases = [
            ({"type": "frobnicate", "params": {}}, "Unknown command: frobnicate"),
            ({"params": {}}, "Unknown command: None"),
            (b"{not json", None),
            ({"type": "capture_viewport", "params": {"max_size": "abc"}}, "invalid literal for int()"),
        ]
        peer = self.peer()
        for body, message in cases:
            with self.subTest(body=body):
                peer.send(body)
                reply = peer.reply()
                self.assertEqual(reply["status"], "error")
                if message:
                    self.assertIn(message, reply["message"])
        self.assertEqual(peer.call("execute_python", {"code": "result = 3"})["result"]["result"], "3")

    def test_missing_params_run_with_defaults(self):
        peer = self.peer()
        for params in (None, False, 0):
            with self.subTest(params=params):
                peer.send({"type": "execute_python", "params": params})
                self.assertEqual(peer.reply(), {"status": "success", "result": {"success": True, "output": ""}})


class ExecutePythonTest(AddonCase):
    def run_code(self, code):
        peer = self.peer()
        reply = peer.call("execute_python", {"code": code})
        self.assertEqual(reply["status"], "success")
        return reply["result"]

    def test_result_output_and_one_undo_step_inside_the_3d_view(self):
        result = self.run_code("print('hi')\nresult = [1, 2]\nassert bpy.context.area.type == 'VIEW_3D'")
        self.assertEqual(result, {"success": True, "output": "hi\n", "result": "[1, 2]"})
        self.assertEqual(bpy.ops.ed.undo_steps, [("Zelvo", bpy.view_area())])
        self.assertNotIn("result", self.run_code("x = 1"))
        self.assertEqual(self.run_code("print(__name__)")["output"], "__zelvo__\n")

    def test_runs_without_a_3d_view(self):
        bpy.reset(with_view=False)
        self.assertEqual(self.run_code("result = bpy.context.area")["result"], "None")
        self.assertEqual(bpy.ops.ed.undo_steps, [("Zelvo", None)])

    def test_a_raising_script_keeps_its_changes_as_one_undo_step(self):
        result = self.run_code("bpy.data.objects.append('made')\nprint('before')\n\nraise ValueError('boom')")
        self.assertFalse(result["success"])
        self.assertEqual(result["output"], "before\n")
        self.assertEqual(result["error"], '  File "<zelvo>", line 4, in <module>\nValueError: boom\n')
        self.assertEqual(bpy.data.objects, ["made"])
        self.assertEqual(len(bpy.ops.ed.undo_steps), 1)

    def test_backtrace_lists_only_the_scripts_own_frames(self):
        result = self.run_code("def inner():\n    json.loads('{')\nimport json\ninner()")
        self.assertIn('File "<zelvo>", line 4, in <module>', result["error"])
        self.assertIn('File "<zelvo>", line 2, in inner', result["error"])
        self.assertNotIn("zelvo_connector.py", result["error"])
        self.assertNotIn("json/decoder.py", result["error"])
        self.assertIn("JSONDecodeError", result["error"])

    def test_exits_and_syntax_errors_are_results_and_the_add_on_keeps_serving(self):
        cases = {
            "import sys\nsys.exit(3)": "SystemExit: 3",
            "raise KeyboardInterrupt": "KeyboardInterrupt",
            "def broken(:\n  pass": "SyntaxError",
        }
        for code, error in cases.items():
            with self.subTest(code=code):
                result = self.run_code(code)
                self.assertFalse(result["success"])
                self.assertIn(error, result["error"])
        self.assertTrue(bpy.app.timers.is_registered(addon._poll))
        self.assertEqual(self.run_code("result = 6 * 7")["result"], "42")

    def test_long_output_and_result_are_cut(self):
        result = self.run_code("import sys\nsys.stdout.write('x' * 25000)\nresult = 'y' * 20000")
        self.assertEqual(result["output"], "x" * 20000 + "... (25000 characters, cut)")
        self.assertEqual(result["result"], "'" + "y" * 19999 + "... (20002 characters, cut)")


class SceneInfoTest(AddonCase):
    def scene_info(self):
        reply = self.peer().call("get_scene_info")
        self.assertEqual(reply["status"], "success")
        return reply["result"]

    def test_default_scene(self):
        info = self.scene_info()
        self.assertEqual(list(info), ["file", "scene", "units", "frame", "frame_range", "render_engine", "mode",
                                      "objects", "objects_listed", "collections", "materials", "active_object",
                                      "selected"])
        self.assertIsNone(info["file"])
        self.assertEqual(info["units"], {"system": "METRIC", "length": "METERS", "scale_length": 1.0})
        self.assertEqual(info["frame_range"], [1, 250])
        self.assertEqual(info["objects"][0], {
            "name": "Cube", "type": "MESH", "location": [0.0, 0.0, 0.0], "rotation_euler": [0.0, 0.0, 0.0],
            "scale": [1.0, 1.0, 1.0], "dimensions": [2.0, 2.0, 2.0], "visible": True,
            "collections": ["Collection"], "materials": ["Material"], "vertices": 8, "faces": 6})
        self.assertEqual(info["objects"][1]["location"], [4.0762, 1.0054, 5.9039])
        self.assertNotIn("vertices", info["objects"][1])
        self.assertEqual(info["objects_listed"], "3 of 3")
        self.assertEqual((info["active_object"], info["selected"]), ("Cube", ["Cube"]))

    def test_parent_modifiers_and_empty_material_slots(self):
        objects = bpy.context.scene.objects
        objects.append(bpy.Object("Child", parent=objects[0], data=bpy.Mesh(4, 1),
                                  modifiers=[bpy.Modifier("SUBSURF", "Subdivision")],
                                  materials=[None, bpy.Named("Red")]))
        objects.append(bpy.Object("Bare", materials=[None]))
        bpy.data.filepath = "/models/a.blend"
        bpy.context.view_layer.objects.active = None
        info = self.scene_info()
        child, bare = info["objects"][3], info["objects"][4]
        self.assertEqual((child["parent"], child["modifiers"], child["materials"]),
                         ("Cube", ["SUBSURF:Subdivision"], ["Red"]))
        self.assertEqual(list(child)[-2:], ["vertices", "faces"])
        self.assertFalse({"parent", "modifiers", "materials"} & set(bare))
        self.assertEqual((info["file"], info["active_object"]), ("/models/a.blend", None))

    def test_lists_stop_at_one_hundred(self):
        many = [bpy.Object("Object {}".format(index), selected=True) for index in range(150)]
        bpy.context.scene.objects[:] = many
        bpy.data.materials[:] = [bpy.Named("M{}".format(index)) for index in range(120)]
        info = self.scene_info()
        self.assertEqual(len(info["objects"]), 100)
        self.assertEqual(info["objects_listed"], "100 of 150")
        self.assertEqual((len(info["selected"]), len(info["materials"])), (100, 100))


class CaptureViewportTest(AddonCase):
    def capture(self, params):
        peer = self.peers[0] if self.peers else self.peer()
        reply = peer.call("capture_viewport", params)
        self.assertEqual(reply["status"], "success", reply)
        return reply["result"]

    def test_sizes(self):
        cases = [
            ((1920, 1080), {}, (1600, 900)),
            ((1920, 1080), {"max_size": None}, (1600, 900)),
            ((1920, 1080), {"max_size": 0}, (1600, 900)),
            ((1920, 1080), {"max_size": 100}, (256, 144)),
            ((1920, 1080), {"max_size": "800"}, (800, 450)),
            ((1920, 1080), {"max_size": 5000}, (1920, 1080)),
            ((800, 600), {"max_size": 1600}, (800, 600)),
            ((5000, 2500), {"max_size": 5000}, (4096, 2048)),
            ((1000, 997), {"max_size": 500}, (500, 498)),  # 498.5 rounds to even
        ]
        for view, params, size in cases:
            with self.subTest(view=view, params=params):
                bpy.reset(view_size=view)
                result = self.capture(params)
                self.assertEqual((result["width"], result["height"]), size)
                self.assertEqual(bpy.png_size(base64.b64decode(result["image_data"])), size)
                self.assertEqual(bpy.data.images, [], "the loaded image stays in the file")
                self.assertEqual(os.listdir(SCRATCH.name), [], "the capture's temporary folder stays")

    def test_without_a_3d_view(self):
        bpy.reset(with_view=False)
        self.assertEqual(self.peer().call("capture_viewport"),
                         {"status": "error", "message": "Blender has no 3D viewport open to capture."})


class SyntaxGateTest(unittest.TestCase):
    def test_the_gate_refuses_grammar_newer_than_3_10(self):
        self.assertIsNone(syntax_gate.violation("match x:\n    case 1:\n        pass\n"))
        self.assertIsNotNone(syntax_gate.violation("try:\n    pass\nexcept* ValueError:\n    pass\n"))


if __name__ == "__main__":
    unittest.main()
