"""A stand-in for Blender's `bpy`, deep enough for the add-on's tests.

The test drives the timers itself (`app.timers.tick`) and shapes the scene and the
window layout through `reset`.
"""

import contextlib
import struct
import zlib


class _Timers:
    def __init__(self):
        self.functions = []
        self.persistent = {}
        self.ticks = 0

    def register(self, function, first_interval=0, persistent=False):
        self.functions.append(function)
        self.persistent[function] = persistent

    def is_registered(self, function):
        return function in self.functions

    def unregister(self, function):
        self.functions.remove(function)

    def tick(self):
        """Runs every timer once, as Blender's event loop does; a timer returning None stops."""
        self.ticks += 1
        for function in list(self.functions):
            if function() is None:
                self.functions.remove(function)


class _App:
    def __init__(self):
        self.timers = _Timers()


app = _App()


def write_png(path, width, height):
    """A black 1-bit greyscale PNG of the given size."""
    row = b"\x00" + bytes((width + 7) // 8)
    def chunk(kind, payload):
        return (struct.pack(">I", len(payload)) + kind + payload
                + struct.pack(">I", zlib.crc32(kind + payload) & 0xFFFFFFFF))
    header = struct.pack(">IIBBBBB", width, height, 1, 0, 0, 0, 0)
    with open(path, "wb") as handle:
        handle.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
                     + chunk(b"IDAT", zlib.compress(row * height)) + chunk(b"IEND", b""))


def png_size(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise RuntimeError("not a PNG")
    return struct.unpack(">II", data[16:24])


class Region:
    def __init__(self, type):
        self.type = type


class Area:
    def __init__(self, type, width=1920, height=1080):
        self.type = type
        self.width = width
        self.height = height
        self.regions = [Region("HEADER"), Region("WINDOW")]


class Screen:
    def __init__(self, areas):
        self.areas = areas


class Window:
    def __init__(self, areas):
        self.screen = Screen(areas)


class WindowManager:
    def __init__(self, windows):
        self.windows = windows


class Named:
    def __init__(self, name):
        self.name = name


class MaterialSlot:
    def __init__(self, material):
        self.material = material


class Modifier:
    def __init__(self, type, name):
        self.type = type
        self.name = name


class Mesh:
    def __init__(self, vertices, faces):
        self.vertices = [None] * vertices
        self.polygons = [None] * faces


class Object:
    def __init__(self, name, type="MESH", location=(0.0, 0.0, 0.0), data=None, parent=None,
                 modifiers=(), materials=(), collections=("Collection",), selected=False, visible=True):
        self.name = name
        self.type = type
        self.location = location
        self.rotation_euler = (0.0, 0.0, 0.0)
        self.scale = (1.0, 1.0, 1.0)
        self.dimensions = (0.0, 0.0, 0.0)
        self.data = data
        self.parent = parent
        self.modifiers = list(modifiers)
        self.material_slots = [MaterialSlot(material) for material in materials]
        self.users_collection = [Named(name) for name in collections]
        self.selected = selected
        self.visible = visible

    def visible_get(self):
        return self.visible

    def select_get(self):
        return self.selected


class UnitSettings:
    system = "METRIC"
    length_unit = "METERS"
    scale_length = 1.0


class Render:
    engine = "BLENDER_EEVEE"


class Scene:
    def __init__(self, objects):
        self.name = "Scene"
        self.unit_settings = UnitSettings()
        self.frame_current = 1
        self.frame_start = 1
        self.frame_end = 250
        self.render = Render()
        self.objects = objects


class LayerObjects:
    def __init__(self, active):
        self.active = active


class ViewLayer:
    def __init__(self, active):
        self.objects = LayerObjects(active)


class Context:
    def __init__(self):
        self.window_manager = None
        self.window = None
        self.area = None
        self.region = None
        self.scene = None
        self.view_layer = None
        self.mode = "OBJECT"

    @contextlib.contextmanager
    def temp_override(self, **members):
        saved = {name: getattr(self, name) for name in members}
        for name, value in members.items():
            setattr(self, name, value)
        try:
            yield
        finally:
            for name, value in saved.items():
                setattr(self, name, value)


class Image:
    def __init__(self, path):
        with open(path, "rb") as handle:
            self.size = png_size(handle.read())
        self.filepath_raw = path
        self.file_format = "PNG"

    def scale(self, width, height):
        self.size = (width, height)

    def save(self):
        write_png(self.filepath_raw, *self.size)


class Images(list):
    def load(self, path):
        image = Image(path)
        self.append(image)
        return image

    def remove(self, image):
        list.remove(self, image)


class Data:
    def __init__(self):
        self.filepath = ""
        self.collections = [Named("Collection")]
        self.materials = [Named("Material")]
        self.objects = []
        self.images = Images()


class _Ed:
    def __init__(self):
        self.undo_steps = []

    def undo_push(self, message=""):
        # The area tells the test whether the push ran inside the 3D view's context.
        self.undo_steps.append((message, context.area))
        return {"FINISHED"}


class _ScreenOps:
    def screenshot_area(self, filepath=""):
        if context.area is None:
            raise RuntimeError("Operator bpy.ops.screen.screenshot_area.poll() failed, context is incorrect")
        write_png(filepath, context.area.width, context.area.height)
        return {"FINISHED"}


class _Ops:
    def __init__(self):
        self.ed = _Ed()
        self.screen = _ScreenOps()


context = Context()
data = Data()
ops = _Ops()


def reset(view_size=(1920, 1080), with_view=True):
    """The default file: a selected, active cube, a light and a camera, in one window."""
    global data, ops
    cube = Object("Cube", data=Mesh(8, 6), materials=[Named("Material")], selected=True)
    cube.dimensions = (2.0, 2.0, 2.0)
    objects = [cube, Object("Light", type="LIGHT", location=(4.07625, 1.00545, 5.90386)),
               Object("Camera", type="CAMERA")]
    areas = [Area("PROPERTIES", 400, 1080)]
    if with_view:
        areas.append(Area("VIEW_3D", *view_size))
    context.__init__()
    context.window_manager = WindowManager([Window(areas)])
    context.scene = Scene(objects)
    context.view_layer = ViewLayer(cube)
    data = Data()
    ops = _Ops()
    return objects


def view_area():
    for area in context.window_manager.windows[0].screen.areas:
        if area.type == "VIEW_3D":
            return area
    return None
