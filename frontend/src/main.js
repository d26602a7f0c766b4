// The page's entry: mounts the interface on the shell's bridge.

import { mountApp, readRestore } from "./app.js";
import { createWebkitHost } from "./host.js";

mountApp({ document, host: createWebkitHost(window), version: "0.1.2289", restore: readRestore(window.location.hash) });
