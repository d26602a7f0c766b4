"""Runs the Blender add-on under the stub bpy until killed, ticking its timers as
Blender's event loop would. Arguments: the plugins folder and the port."""
import importlib.util
import os
import sys
import time

plugins, port = sys.argv[1], int(sys.argv[2])
sys.path.insert(0, os.path.join(plugins, "blender", "tests", "stubs"))
import bpy  # noqa: E402  (the stub)

bpy.reset()
spec = importlib.util.spec_from_file_location("zelvo_connector", os.path.join(plugins, "blender", "zelvo_connector.py"))
addon = importlib.util.module_from_spec(spec)
spec.loader.exec_module(addon)
addon.PORT = port
addon.register()
print("ready", flush=True)
while True:
    bpy.app.timers.tick()
    time.sleep(0.005)
