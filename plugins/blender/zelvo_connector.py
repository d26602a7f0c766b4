"""Zelvo connector add-on for Blender.

Serves the Zelvo connector over a framed TCP link on 127.0.0.1: a client proves
itself with the token this add-on writes to a private file at start, then sends
execute_python, get_scene_info and capture_viewport requests. Blender's Python
interface may only be used on its main thread, so there are no threads: a
repeating timer accepts connections and moves bytes without blocking.
"""

import base64
import contextlib
import hmac
import io
import itertools
import json
import os
import secrets
import shutil
import socket
import sys
import tempfile
import time
import traceback

import bpy

PORT = 1998
MAX_FRAME = 64 * 1024 * 1024
POLL_SECONDS = 0.05
TEXT_LIMIT = 20000
LIST_LIMIT = 100
WINDOWS = sys.platform == "win32"
HELLO_MAX = 1024
HELLO_SECONDS = 5
MAX_CLIENTS = 8

UNAUTHORIZED = {
    "status": "error",
    "code": "unauthorized",
    "message": "This connection didn't start with the Zelvo connector's token.",
}

_server = None
_token = None
_clients = []


class Client:
    """One connection, with the bytes still to parse and the reply bytes still to send."""

    def __init__(self, sock):
        sock.setblocking(False)
        self.sock = sock
        self.input = bytearray()
        self.output = bytearray()
        self.closing = False
        self.authorized = False
        self.opened = time.monotonic()

    def limit(self):
        # A stranger may only send a hello; a large frame must wait for the token.
        return MAX_FRAME if self.authorized else HELLO_MAX

    def expired(self):
        return not self.authorized and time.monotonic() - self.opened > HELLO_SECONDS

    def fill(self):
        """Reads what has arrived; False once the peer has closed."""
        # Reading stops once a largest frame is buffered, so a client cannot make us hoard memory.
        while len(self.input) < 4 + self.limit():
            try:
                chunk = self.sock.recv(65536)
            except (BlockingIOError, InterruptedError):
                return True
            if not chunk:
                return False
            self.input += chunk
        return True

    def next_frame(self):
        """The next whole frame body as bytes, or None while it is still arriving."""
        if len(self.input) < 4:
            return None
        length = int.from_bytes(self.input[:4], "big")
        if length > self.limit():
            raise OSError("frame too large")
        if len(self.input) < 4 + length:
            return None
        body = bytes(self.input[4:4 + length])
        del self.input[:4 + length]
        return body

    def reply(self, text, close_after=False):
        data = text.encode("utf-8")
        self.output += len(data).to_bytes(4, "big") + data
        self.closing = close_after
        self.flush()

    def flush(self):
        # What the socket does not take now goes out on later ticks.
        while self.output:
            try:
                sent = self.sock.send(self.output)
            except (BlockingIOError, InterruptedError):
                return
            if sent == 0:
                return
            del self.output[:sent]


def _token_path():
    if WINDOWS:
        root = os.environ.get("APPDATA", "")
    else:
        root = os.path.join(os.path.expanduser("~"), "Library", "Application Support")
    return os.path.join(root, "Zelvo", "blender.token")


def _write_token(token):
    path = _token_path()
    folder = os.path.dirname(path)
    os.makedirs(folder, exist_ok=True)
    if not WINDOWS:
        os.chmod(folder, 0o700)
    temporary = "{}.{}".format(path, os.getpid())
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as handle:
        # The file may have existed with a wider mode: narrow it before the token goes in.
        if not WINDOWS:
            os.fchmod(handle.fileno(), 0o600)
        handle.write(token)
    os.replace(temporary, path)


def register():
    global _server, _token
    if _server is not None:
        return
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if not WINDOWS:
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        # Bind before the token is written, so a second Blender that cannot have the
        # port never replaces the token of the one that has it; listen only once the
        # token is there, so the connector never connects before it can read it.
        server.bind(("127.0.0.1", PORT))
        _token = secrets.token_hex(32)
        _write_token(_token)
        server.listen()
    except OSError as error:
        server.close()
        print("Zelvo connector: could not listen on port {} ({}).".format(PORT, error))
        return
    server.setblocking(False)
    _server = server
    bpy.app.timers.register(_poll, persistent=True)


def unregister():
    global _server
    if _server is None:
        return
    if bpy.app.timers.is_registered(_poll):
        bpy.app.timers.unregister(_poll)
    for client in list(_clients):
        _drop(client)
    _server.close()
    _server = None


def _poll():
    # Clients already connected go first, so a hello that has arrived is served
    # before newcomers are let in; the newcomers are then served in the same tick.
    _serve_all(list(_clients))
    _serve_all(_accept())
    return POLL_SECONDS


def _accept():
    """Takes waiting connections into the slots; the clients it added."""
    accepted = []
    for _ in range(MAX_CLIENTS):
        # Room is made only by a stranger that was served before and had no good
        # hello then: one accepted in this same tick has not had its chance, and
        # may be the connector itself. While every stranger is that new, further
        # connections wait in the listening queue.
        stale = None
        if len(_clients) >= MAX_CLIENTS:
            strangers = [client for client in _clients if not client.authorized]
            stale = next((client for client in strangers if client not in accepted), None)
            if strangers and stale is None:
                break
        try:
            sock, _address = _server.accept()
        except OSError:
            break
        if len(_clients) >= MAX_CLIENTS:
            if stale is None:
                sock.close()  # every slot holds an authorised client
                continue
            _drop(stale)
        client = Client(sock)
        _clients.append(client)
        accepted.append(client)
    return accepted


def _serve_all(clients):
    for client in clients:
        try:
            _serve(client)
        except Exception:
            _drop(client)


def _serve(client):
    client.flush()
    if (client.closing and not client.output) or client.expired():
        _drop(client)
        return
    if client.output:
        return
    if not client.fill():
        _drop(client)
        return
    frame = client.next_frame()
    if frame is None:
        return
    text = frame.decode("utf-8")
    if client.authorized:
        client.reply(json.dumps(_handle(text)))
    else:
        reply, keep = _hello(client, text)
        client.reply(json.dumps(reply), close_after=not keep)


def _drop(client):
    try:
        client.sock.close()
    except OSError:
        pass
    if client in _clients:
        _clients.remove(client)


def _token_matches(given):
    if not isinstance(given, str) or _token is None:
        return False
    # Bytes, so any text compares; constant time, so the comparison leaks nothing.
    return hmac.compare_digest(given.encode("utf-8", "surrogatepass"), _token.encode("utf-8"))


def _hello(client, frame):
    try:
        request = json.loads(frame)
    except ValueError:
        request = None
    if isinstance(request, dict) and request.get("type") == "hello" and _token_matches(request.get("token")):
        client.authorized = True
        return {"status": "success", "result": {}}, True
    return dict(UNAUTHORIZED), False


def _handle(frame):
    try:
        request = json.loads(frame)
        params = request.get("params") or {}
        command = request.get("type")
        if command == "execute_python":
            code = params.get("code")
            result = execute_python("" if code is None else str(code))
        elif command == "get_scene_info":
            result = get_scene_info()
        elif command == "capture_viewport":
            result = capture_viewport(params)
        else:
            return {"status": "error", "message": "Unknown command: {}".format(command)}
        return {"status": "success", "result": result}
    except Exception as error:
        return {"status": "error", "message": str(error)}


def _view_3d():
    """The first 3D view as (window, area, its main region or None), or None."""
    window_manager = getattr(bpy.context, "window_manager", None)
    if window_manager is None:
        return None
    for window in window_manager.windows:
        for area in window.screen.areas:
            if area.type == "VIEW_3D":
                region = next((region for region in area.regions if region.type == "WINDOW"), None)
                return window, area, region
    return None


@contextlib.contextmanager
def _in_view_3d():
    # The timer runs without a window context; viewport operators need one.
    view = _view_3d()
    if view is None:
        yield
        return
    window, area, region = view
    override = {"window": window, "area": area}
    if region is not None:
        override["region"] = region
    with bpy.context.temp_override(**override):
        yield


def _push_undo():
    try:
        with _in_view_3d():
            bpy.ops.ed.undo_push(message="Zelvo")
    except Exception:
        pass


def execute_python(code):
    namespace = {"__name__": "__zelvo__", "bpy": bpy}
    printed = io.StringIO()
    failure = None
    try:
        with contextlib.redirect_stdout(printed), _in_view_3d():
            exec(compile(code, "<zelvo>", "exec"), namespace)
    except BaseException as error:  # also SystemExit, which would stop the add-on's timer
        failure = error
    # Also after an error: the changes made before it form the one undo step.
    _push_undo()
    if failure is not None:
        return {"success": False, "error": _error_text(failure), "output": _clip(printed.getvalue())}
    result = {"success": True, "output": _clip(printed.getvalue())}
    if "result" in namespace:
        result["result"] = _clip(repr(namespace["result"]))
    return result


def _error_text(error):
    # Only the user's own lines: the add-on's frames mean nothing to the caller.
    entries = [entry for entry in traceback.extract_tb(error.__traceback__) if entry.filename == "<zelvo>"]
    lines = traceback.format_list(entries) + traceback.format_exception_only(type(error), error)
    return "".join(lines)


def _clip(text):
    if len(text) > TEXT_LIMIT:
        return "{}... ({} characters, cut)".format(text[:TEXT_LIMIT], len(text))
    return text


def _vector(value):
    return [round(component, 4) for component in value]


def _first(items):
    return list(itertools.islice(items, LIST_LIMIT))


def _describe(obj):
    info = {
        "name": obj.name,
        "type": obj.type,
        "location": _vector(obj.location),
        "rotation_euler": _vector(obj.rotation_euler),
        "scale": _vector(obj.scale),
        "dimensions": _vector(obj.dimensions),
        "visible": obj.visible_get(),
        "collections": [collection.name for collection in obj.users_collection],
    }
    if obj.parent is not None:
        info["parent"] = obj.parent.name
    if len(obj.modifiers) > 0:
        info["modifiers"] = ["{}:{}".format(modifier.type, modifier.name) for modifier in obj.modifiers]
    materials = [slot.material.name for slot in obj.material_slots if slot.material is not None]
    if materials:
        info["materials"] = materials
    if obj.type == "MESH" and obj.data is not None:
        info["vertices"] = len(obj.data.vertices)
        info["faces"] = len(obj.data.polygons)
    return info


def get_scene_info():
    context = bpy.context
    scene = context.scene
    units = scene.unit_settings
    objects = list(scene.objects)
    listed = objects[:LIST_LIMIT]
    active = context.view_layer.objects.active
    return {
        "file": bpy.data.filepath or None,
        "scene": scene.name,
        "units": {"system": units.system, "length": units.length_unit, "scale_length": units.scale_length},
        "frame": scene.frame_current,
        "frame_range": [scene.frame_start, scene.frame_end],
        "render_engine": scene.render.engine,
        "mode": context.mode,
        "objects": [_describe(obj) for obj in listed],
        "objects_listed": "{} of {}".format(len(listed), len(objects)),
        "collections": [collection.name for collection in _first(bpy.data.collections)],
        "materials": [material.name for material in _first(bpy.data.materials)],
        "active_object": active.name if active is not None else None,
        "selected": [obj.name for obj in _first(obj for obj in objects if obj.select_get())],
    }


def capture_viewport(params):
    view = _view_3d()
    if view is None:
        raise RuntimeError("Blender has no 3D viewport open to capture.")
    longest = params.get("max_size")
    longest = int(longest) if longest else 1600
    longest = max(256, min(4096, longest))
    window, area, _region = view
    # A private folder: a predictable name in the shared temporary folder could be planted.
    folder = tempfile.mkdtemp(prefix="zelvo-blender-")
    try:
        path = os.path.join(folder, "zelvo-blender-{}.png".format(os.getpid()))
        with bpy.context.temp_override(window=window, area=area):
            bpy.ops.screen.screenshot_area(filepath=path)
        image = bpy.data.images.load(path)
        try:
            width, height = image.size
            scale = min(longest / max(width, height), 1.0)
            if scale < 1:
                width, height = round(width * scale), round(height * scale)
                image.scale(width, height)
                image.filepath_raw = path
                image.file_format = "PNG"
                image.save()
        finally:
            bpy.data.images.remove(image)
        with open(path, "rb") as handle:
            data = handle.read()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return {"image_data": base64.b64encode(data).decode("ascii"), "width": width, "height": height}
