// The page's entry: mounts the interface on the shell's bridge.

import { mountApp, readRestore } from "./app.js";
import { createWebkitHost } from "./host.js";

// The build writes the project's version (the top-level CMakeLists.txt) over the
// placeholder when it joins the modules (tools/bundle.mjs).
mountApp({ document, host: createWebkitHost(window), version: "@PROJECT_VERSION@", restore: readRestore(window.location.hash) });
