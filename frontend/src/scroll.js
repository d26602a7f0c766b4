// The scrolling frame around the tab panel: a viewport with a 10 px custom scrollbar that
// shows only while the content overflows, and fading edges at the top and bottom.

export function mountScrollArea(ctx, host, panel) {
  const { document } = ctx;
  const root = document.createElement("div");
  root.className = "panel-wrap";
  root.dataset.fadeTop = "false";
  root.dataset.fadeBottom = "false";
  const viewport = document.createElement("div");
  viewport.className = "panel-viewport";
  viewport.tabIndex = 0;
  const content = document.createElement("div");
  content.className = "panel-content";
  content.append(panel);
  viewport.append(content);
  const scrollbar = document.createElement("div");
  scrollbar.className = "panel-scrollbar";
  scrollbar.hidden = true;
  const thumb = document.createElement("div");
  thumb.className = "panel-scroll-thumb";
  scrollbar.append(thumb);
  root.append(viewport, scrollbar);
  host.append(root);

  const tab = ctx.state.tab;
  let restored = false;
  let drag = null;

  const update = () => {
    if (ctx.disposed) return;
    const { scrollTop, scrollHeight, clientHeight } = viewport;
    // Written only when they change: each write restyles the panel.
    const fadeTop = String(scrollTop > 1);
    const fadeBottom = String(scrollHeight - clientHeight - scrollTop > 1);
    if (root.dataset.fadeTop !== fadeTop) root.dataset.fadeTop = fadeTop;
    if (root.dataset.fadeBottom !== fadeBottom) root.dataset.fadeBottom = fadeBottom;
    const overflows = scrollHeight > clientHeight + 1;
    if (scrollbar.hidden !== !overflows) scrollbar.hidden = !overflows;
    if (overflows) {
      const track = Math.max(0, scrollbar.clientHeight - 4);
      const size = Math.max(18, (track * clientHeight) / scrollHeight);
      const offset = ((track - size) * scrollTop) / Math.max(1, scrollHeight - clientHeight);
      thumb.style.height = `${size}px`;
      thumb.style.transform = `translateY(${offset}px)`;
    }
  };

  const onPointerDown = (event) => {
    if (event.target !== thumb) return;
    drag = { y: event.clientY, top: viewport.scrollTop };
    scrollbar.dataset.dragging = "true";
    scrollbar.setPointerCapture?.(event.pointerId);
    event.preventDefault();
  };
  const onPointerMove = (event) => {
    if (!drag) return;
    const track = Math.max(1, scrollbar.clientHeight - 4 - thumb.offsetHeight);
    const ratio = (viewport.scrollHeight - viewport.clientHeight) / track;
    viewport.scrollTop = drag.top + (event.clientY - drag.y) * ratio;
  };
  const onPointerUp = () => {
    drag = null;
    scrollbar.dataset.dragging = "false";
  };

  viewport.addEventListener("scroll", update, { passive: true });
  scrollbar.addEventListener("pointerdown", onPointerDown);
  scrollbar.addEventListener("pointermove", onPointerMove);
  scrollbar.addEventListener("pointerup", onPointerUp);
  scrollbar.addEventListener("pointercancel", onPointerUp);

  const ResizeObserverClass = document.defaultView?.ResizeObserver;
  if (ResizeObserverClass) {
    const observer = new ResizeObserverClass(update);
    observer.observe(viewport);
    observer.observe(content);
    for (const child of panel.children) observer.observe(child);
    ctx.observers.add(observer);
  }
  ctx.requestFrame(update);
  ctx.setTimeout(() => {
    if (viewport.isConnected) viewport.scrollTop = ctx.scrollOffsets[tab] ?? 0;
    restored = true;
    update();
  }, 0);

  return {
    viewport,
    takeDown() {
      if (restored) ctx.scrollOffsets[tab] = viewport.scrollTop;
      viewport.removeEventListener("scroll", update);
      root.remove();
    },
  };
}
