// The bridge to the desktop shell: WebKit script messages for commands, and a global
// function the shell calls to deliver events.

// The shell rejects a command with its user-facing text. WebKit hands it over as the
// message of an Error (or as the bare text); the text may also arrive JSON-encoded. A
// message that decodes to something other than a text (a number, an object) or is empty
// becomes a non-text rejection, so the caller shows its own fallback sentence.
export function decodeRejection(reason) {
  const raw = typeof reason === "string" ? reason : reason && typeof reason.message === "string" ? reason.message : null;
  if (!raw) return null;
  let value;
  try {
    value = JSON.parse(raw);
  } catch {
    return raw;
  }
  return typeof value === "string" && value !== "" ? value : null;
}

export function createWebkitHost(win) {
  const listeners = new Map();
  win.__zelvoDispatch = (name, payload) => {
    for (const handler of [...(listeners.get(name) ?? [])]) {
      try {
        handler({ event: name, payload });
      } catch (error) {
        win.console?.error?.(error);
      }
    }
  };
  return {
    async invoke(command, args = {}) {
      const channel = win.webkit?.messageHandlers?.zelvo;
      if (!channel) throw null;
      try {
        return await channel.postMessage({ command, args: args ?? {} });
      } catch (reason) {
        throw decodeRejection(reason);
      }
    },
    async listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event)?.delete(handler);
    },
  };
}
