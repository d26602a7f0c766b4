// The page's entry: mounts the interface on the shell's bridge.

import { mountApp } from "./app.js";
import { createWebkitHost } from "./host.js";

mountApp({ document, host: createWebkitHost(window), version: "0.1.2289" });
