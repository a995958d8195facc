// The page of `vemo view`: the list of traces, and a trace's call trees,
// timeline, call details and search. Everything comes from the server's
// JSON API, a part of a tree at a time. Text from a trace is only ever put
// into the page as text (textContent), never as markup.
"use strict";

const PAGE = 200;  // rows of children asked for at once
const ROW_HEIGHT = 16;  // timeline row height in pixels

const $ = (id) => document.getElementById(id);

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = text;
  return node;
}

async function api(path, params) {
  const query = new URLSearchParams(params || {}).toString();
  const response = await fetch("api/" + path + (query ? "?" + query : ""));
  const body = await response.json();
  if (!response.ok) throw new Error(body.error || response.statusText);
  return body;
}

function showError(error) {
  const box = $("error");
  box.textContent = String(error.message || error);
  box.hidden = false;
}

function durationText(seconds) {
  if (seconds === null || seconds === undefined) return "";
  if (seconds * 1e6 < 999.5) return (seconds * 1e6).toFixed(0) + " us";
  if (seconds * 1e3 < 999.995) return (seconds * 1e3).toFixed(2) + " ms";
  return seconds.toFixed(2) + " s";
}

function sizeText(size) {
  let value = size;
  for (const unit of ["B", "KiB", "MiB", "GiB"]) {
    if (value < 1024 || unit === "GiB") return unit === "B" ? size + " B" : value.toFixed(1) + " " + unit;
    value /= 1024;
  }
  return size + " B";
}

// ---------------------------------------------------------------------------
// Navigation: #trace=ID&thread=TOKEN&node=N

function parseHash() {
  return Object.fromEntries(new URLSearchParams(location.hash.slice(1)));
}

function setHash(params) {
  const text = new URLSearchParams(params).toString();
  if (location.hash.slice(1) !== text) history.replaceState(null, "", "#" + text);
}

window.addEventListener("hashchange", route);
window.addEventListener("DOMContentLoaded", route);

let view = null;  // the trace being shown

async function route() {
  $("error").hidden = true;
  const params = parseHash();
  if (!params.trace) {
    view = null;
    await showTraces();
    return;
  }
  if (!view || view.trace !== params.trace) {
    await openTrace(params.trace, params.thread, params.node);
  } else if (params.thread && Number(params.thread) !== view.thread) {
    await selectThread(Number(params.thread));
  }
}

// ---------------------------------------------------------------------------
// The list of traces

async function showTraces() {
  $("trace").hidden = true;
  $("search").hidden = true;
  $("title").textContent = "";
  $("traces").hidden = false;
  try {
    const data = await api("traces");
    $("db").textContent = data.db;
    const body = $("trace-rows");
    body.replaceChildren();
    for (const info of data.traces) {
      const tr = el("tr");
      tr.dataset.trace = info.id;
      tr.append(el("td", "id", info.id), el("td", "", info.time_text), el("td", "", info.name || ""),
                el("td", "mono", info.command), el("td", "", info.missing ? "missing" : sizeText(info.size)));
      tr.addEventListener("click", () => { location.hash = "trace=" + encodeURIComponent(info.id); });
      body.append(tr);
    }
    if (!data.traces.length) {
      const tr = el("tr");
      const td = el("td", "hint", "No traces yet: record one with vemo run SCRIPT.");
      td.colSpan = 5;
      tr.append(td);
      body.append(tr);
    }
  } catch (error) {
    showError(error);
  }
}

// ---------------------------------------------------------------------------
// A trace

async function openTrace(traceId, thread, node) {
  $("traces").hidden = true;
  $("trace").hidden = false;
  $("search").hidden = false;
  $("title").textContent = traceId;
  try {
    const info = await api("trace", {trace: traceId});
    view = {trace: traceId, info: info, thread: null, selected: null, timeline: null};
    renderTraceInfo(info);
    const tokens = info.threads.map((t) => t.token);
    const wanted = thread && tokens.includes(Number(thread)) ? Number(thread) : tokens[0];
    if (wanted === undefined) {
      $("tree").replaceChildren(el("p", "hint", "This trace has no threads."));
      return;
    }
    await selectThread(wanted);
    if (node) await jumpTo(Number(node));
  } catch (error) {
    showError(error);
  }
}

function traceLink(traceId, label) {
  const a = el("a", "mono", label || traceId);
  a.href = "#trace=" + encodeURIComponent(traceId);
  return a;
}

function renderTraceInfo(info) {
  const box = $("trace-info");
  box.replaceChildren();
  const head = el("div");
  head.append(el("strong", "mono", info.id));
  if (info.name) head.append(" ", el("span", "", info.name));
  const sub = el("div", "sub");
  sub.append([info.time_text, sizeText(info.size), info.source ? "source: " + info.source : "",
              info.command ? "command: " + info.command : ""].filter(Boolean).join(", "));
  if (!info.checked) sub.append(" (frame data not checked: " + info.unchecked_reason + ")");
  box.append(head, sub);
  if (info.part_of) {
    const line = el("div", "sub", "part of trace ");
    line.append(traceLink(info.part_of));
    box.append(line);
  }
  if (info.parts.length) {
    const line = el("div", "sub parts", "traces of its own (flushed subtrees, child processes): ");
    info.parts.forEach((part, i) => {
      if (i) line.append(", ");
      line.append(traceLink(part.id));
    });
    box.append(line);
  }
  const nav = $("threads");
  nav.replaceChildren();
  for (const thread of info.threads) {
    const button = el("button", "", (thread.name || "thread") + (thread.thread_id ? " [" + thread.thread_id + "]" : ""));
    button.dataset.token = thread.token;
    button.addEventListener("click", () => selectThread(thread.token));
    nav.append(button);
  }
}

async function selectThread(token) {
  view.thread = token;
  view.selected = null;
  for (const button of $("threads").children) {
    button.classList.toggle("current", Number(button.dataset.token) === token);
  }
  setHash({trace: view.trace, thread: token});
  $("details").replaceChildren(el("p", "hint", "Select a call to see its values."));
  const tree = $("tree");
  tree.replaceChildren();
  const root = el("div", "children root");
  root.dataset.node = "0";
  tree.append(root);
  view.timeline = {t0: null, t1: null, data: null};
  await Promise.all([loadRows(root, 0), drawTimeline()]);
}

// ---------------------------------------------------------------------------
// The call tree

function rowParams(container) {
  const params = {trace: view.trace, thread: view.thread, node: container.dataset.node};
  if (container.dataset.run) params.run = container.dataset.run;
  return params;
}

// Loads rows offset .. offset+PAGE of a children container (replacing what
// it shows), with buttons for the rows before and after.
async function loadRows(container, offset) {
  const data = await api("children", {...rowParams(container), offset: offset, limit: PAGE});
  container.dataset.offset = offset;
  container.replaceChildren();
  if (offset > 0) {
    const more = el("div", "more");
    const button = el("button", "", "show " + Math.min(offset, PAGE) + " earlier of " + offset);
    button.addEventListener("click", () => loadRows(container, Math.max(offset - PAGE, 0)));
    more.append(button);
    container.append(more);
  }
  for (const row of data.rows) container.append(rowElement(row));
  appendTail(container, data, offset);
  if (!data.complete) scheduleRefresh(container, data);
  return data;
}

function appendTail(container, data, offset) {
  const after = data.total - offset - data.rows.length;
  if (after > 0) {
    const more = el("div", "more tail");
    const button = el("button", "", "show " + Math.min(after, PAGE) + " more of " + after);
    button.addEventListener("click", async () => {
      more.remove();
      const next = await api("children", {...rowParams(container), offset: offset + data.rows.length, limit: PAGE});
      for (const row of next.rows) container.append(rowElement(row));
      appendTail(container, next, next.offset);
    });
    more.append(button);
    container.append(more);
  }
  if (!data.complete) {
    container.append(el("div", "reading tail", "reading the trace: " + data.read + " of " + data.pieces + " chunks, " +
                        data.calls.toLocaleString() + " calls so far"));
  }
}

// While the server is still reading the thread, rows of open calls grow:
// refresh what a container shows, keeping the rows already there (and what
// is open under them).
function scheduleRefresh(container, data) {
  setTimeout(async () => {
    if (!container.isConnected) return;
    const offset = Number(container.dataset.offset || 0);
    const shown = [...container.children].filter((c) => c.classList.contains("item")).length;
    const fresh = await api("children", {...rowParams(container), offset: offset, limit: Math.max(shown, PAGE)});
    for (const tail of container.querySelectorAll(":scope > .tail")) tail.remove();
    const existing = new Map();
    for (const item of container.querySelectorAll(":scope > .item")) existing.set(item.dataset.node, item);
    for (const row of fresh.rows) {
      const item = existing.get(String(row.node));
      if (item) updateRow(item, row);
      else container.append(rowElement(row));
    }
    appendTail(container, fresh, offset);
    if (!fresh.complete) scheduleRefresh(container, fresh);
  }, 600);
}

function rowElement(row) {
  const item = el("div", "item");
  item.dataset.node = row.node;
  const line = el("div", "row " + row.kind);
  line.dataset.node = row.node;
  item.append(line);
  updateRow(item, row);
  line.addEventListener("click", (event) => {
    if (event.target.classList.contains("toggle") || event.target.tagName === "A") return;
    select(row.node, line);
  });
  return item;
}

function updateRow(item, row) {
  if (item.row && JSON.stringify(item.row) === JSON.stringify(row)) return;  // unchanged: keep its elements
  const line = item.firstChild;
  line.classList.toggle("raised", row.raised);
  line.replaceChildren();
  const expandable = row.count > 1 || row.children;
  const toggle = el("span", "toggle", expandable ? (item.querySelector(":scope > .children") ? "▾" : "▸") : "");
  if (expandable) toggle.addEventListener("click", () => toggleRow(item, row));
  line.append(toggle, el("span", "name", row.name));
  if (row.count > 1) line.append(el("span", "count", "×" + row.count.toLocaleString()));
  if (row.kind === "flushed") {
    const text = el("span", "text", row.text + " ");
    if (row.available) text.append(traceLink(row.flushed_trace_id, "open it"));
    else text.append("(not in this index)");
    line.append(text);
  } else {
    line.append(el("span", "text", row.text || ""));
  }
  if (row.duration !== null && row.duration !== undefined) line.append(el("span", "dur", durationText(row.duration)));
  item.row = row;
}

async function toggleRow(item, row, offset) {
  const open = item.querySelector(":scope > .children");
  const toggle = item.querySelector(".toggle");
  if (open && offset === undefined) {
    open.remove();
    toggle.textContent = "▸";
    return open;
  }
  const container = open || el("div", "children");
  if (row.count > 1) {
    container.dataset.node = row.node;
    container.dataset.run = row.node;
  } else {
    container.dataset.node = row.node;
  }
  if (!open) item.append(container);
  toggle.textContent = "▾";
  await loadRows(container, offset || 0);
  return container;
}

function selectedLine() {
  return $("tree").querySelector(".row.selected");
}

async function select(node, line) {
  const previous = selectedLine();
  if (previous) previous.classList.remove("selected");
  if (line) line.classList.add("selected");
  view.selected = node;
  setHash({trace: view.trace, thread: view.thread, node: node});
  drawTimelineBlocks();
  try {
    showDetails(await api("call", {trace: view.trace, thread: view.thread, node: node}));
  } catch (error) {
    showError(error);
  }
}

// Opens the tree down to a call (it may be deep inside runs and pages) and
// selects it.
async function jumpTo(node) {
  const path = await api("locate", {trace: view.trace, thread: view.thread, node: node});
  let container = $("tree").querySelector(".root");
  for (const step of path.steps) {
    container = await showRowInContainer(container, step.row, step.first);
    let item = container.querySelector(":scope > .item[data-node='" + step.first + "']");
    if (step.count > 1) {
      let run = item.querySelector(":scope > .children");
      const offset = Math.max(step.member - 20, 0);
      if (!run || !run.querySelector(":scope > .item[data-node='" + step.node + "']")) {
        run = await toggleRow(item, item.row, offset);
      }
      item = run.querySelector(":scope > .item[data-node='" + step.node + "']");
    }
    if (step.node === node) {
      const line = item.firstChild;
      line.scrollIntoView({block: "center"});
      await select(node, line);
      return;
    }
    let children = item.querySelector(":scope > .children");
    if (!children) children = await toggleRow(item, item.row);
    container = children;
  }
}

async function showRowInContainer(container, row, first) {
  if (container.querySelector(":scope > .item[data-node='" + first + "']")) return container;
  await loadRows(container, Math.max(row - 20, 0));
  return container;
}

// ---------------------------------------------------------------------------
// Details of a call

function valueTable(pairs) {
  const table = el("table");
  for (const [key, value] of pairs) {
    const tr = el("tr");
    tr.append(el("td", "key mono", key), el("td", "val", value));
    table.append(tr);
  }
  return table;
}

function showDetails(call) {
  const box = $("details");
  box.replaceChildren();
  box.append(el("h2", "mono", call.name));
  const facts = [];
  if (call.path) facts.push(call.path);
  if (call.duration !== null && call.duration !== undefined) facts.push(durationText(call.duration));
  if (!call.entered) facts.push("entered before recording");
  if (call.reading) facts.push("its end is not read yet");
  else if (call.open) facts.push("still running when saved");
  if (call.values_omitted) facts.push("values omitted near the stack limit");
  box.append(el("div", "sub mono", facts.join(" · ")));
  if (call.kind !== "call") {
    if (call.flushed_trace_id) {
      const line = el("p", "", "These calls were saved as trace ");
      line.append(call.available ? traceLink(call.flushed_trace_id) : el("span", "mono", call.flushed_trace_id + " (not in this index)"));
      box.append(line);
    }
    if (call.record && typeof call.record === "object") box.append(valueTable(Object.entries(call.record)));
    else if (call.record) box.append(el("p", "val", call.record));
    return;
  }
  if (call.arguments) {
    box.append(el("h3", "", "arguments"));
    box.append(call.arguments.length ? valueTable(call.arguments) : el("p", "hint", "none"));
  }
  if (call.sent !== undefined) {
    box.append(el("h3", "", call.event === "throw" ? "thrown in" : "sent in"), el("div", "val", call.sent));
  }
  if (call.exception !== undefined) {
    box.append(el("h3", "", "raised"), el("div", "val exception", call.exception));
  } else if (call.result !== undefined) {
    box.append(el("h3", "", call.leave_event === "yield" ? "yielded" : "returned"), el("div", "val result", call.result));
  }
  if (call.locals) {
    box.append(el("h3", "", "locals at " + (call.leave_event || "exit")));
    box.append(call.locals.length ? valueTable(call.locals) : el("p", "hint", "none"));
  }
  if (call.source) {
    box.append(el("h3", "", "source: " + call.source.file));
    if (call.source.missing) {
      box.append(el("p", "hint", call.source.missing));
    } else {
      const pre = el("div", "source mono");
      const marked = new Set(call.source.marked);
      call.source.lines.forEach((text, i) => {
        const number = call.source.first + i;
        const line = el("div", marked.has(number) ? "hl" : "");
        line.append(el("span", "ln", String(number)), text);
        pre.append(line);
      });
      if (call.source.changed) box.append(el("p", "hint", "The file has changed since the recording."));
      box.append(pre);
      const first = pre.querySelector(".hl");
      if (first) pre.scrollTop = Math.max(first.offsetTop - 60, 0);
    }
  }
}

// ---------------------------------------------------------------------------
// The timeline: each thread's calls over time, a flame chart

function colorOf(name) {
  let hash = 0;
  for (let i = 0; i < name.length; i++) hash = (hash * 31 + name.charCodeAt(i)) | 0;
  return "hsl(" + (Math.abs(hash) % 360) + ", 55%, 72%)";
}

async function drawTimeline() {
  const canvas = $("timeline");
  const width = canvas.clientWidth || 1000;
  const state = view.timeline;
  const params = {trace: view.trace, thread: view.thread, width: width};
  if (state.t0 !== null) { params.t0 = state.t0; params.t1 = state.t1; }
  const data = await api("timeline", params);
  if (view.timeline !== state) return;
  state.data = data;
  if (state.t0 === null) {
    state.full = [data.t0, data.t1];
  }
  state.t0 = data.t0;
  state.t1 = data.t1;
  drawTimelineBlocks();
  if (!data.complete) {
    setTimeout(() => { if (view && view.timeline === state && !state.zoomed) { state.t0 = null; drawTimeline(); } }, 800);
  }
}

function drawTimelineBlocks() {
  const state = view && view.timeline;
  const canvas = $("timeline");
  if (!state || !state.data) return;
  const width = canvas.clientWidth || 1000;
  const height = canvas.clientHeight || 160;
  canvas.width = width * devicePixelRatio;
  canvas.height = height * devicePixelRatio;
  const ctx = canvas.getContext("2d");
  ctx.scale(devicePixelRatio, devicePixelRatio);
  ctx.clearRect(0, 0, width, height);
  ctx.font = "11px system-ui, sans-serif";
  ctx.textBaseline = "middle";
  const span = state.t1 - state.t0;
  state.rects = [];
  for (const [node, depth, a, b, nameId, flag] of state.data.blocks) {
    const y = depth * ROW_HEIGHT;
    if (y > height) continue;
    const x0 = Math.max((a - state.t0) / span * width, 0);
    const x1 = Math.min((b - state.t0) / span * width, width);
    const w = Math.max(x1 - x0, 1);
    const name = nameId >= 0 ? state.data.names[nameId] : flag + " calls";
    ctx.fillStyle = nameId >= 0 ? colorOf(name) : "#d0d0d0";
    ctx.fillRect(x0, y, w, ROW_HEIGHT - 1);
    if (nameId >= 0 && flag) { ctx.strokeStyle = "#b3261e"; ctx.lineWidth = 2; ctx.strokeRect(x0 + 1, y + 1, w - 2, ROW_HEIGHT - 3); }
    if (node === view.selected && nameId >= 0) { ctx.strokeStyle = "#000"; ctx.lineWidth = 2; ctx.strokeRect(x0, y, w, ROW_HEIGHT - 1); }
    if (w > 30) {
      ctx.fillStyle = "#111";
      ctx.save();
      ctx.beginPath();
      ctx.rect(x0, y, w, ROW_HEIGHT);
      ctx.clip();
      ctx.fillText(name, x0 + 3, y + ROW_HEIGHT / 2);
      ctx.restore();
    }
    state.rects.push({x0: x0, x1: x0 + w, y: y, node: node, name: name, merged: nameId < 0, a: a, b: b});
  }
}

function blockAt(event) {
  const state = view && view.timeline;
  if (!state || !state.rects) return null;
  const box = $("timeline").getBoundingClientRect();
  const x = event.clientX - box.left;
  const y = event.clientY - box.top;
  for (let i = state.rects.length - 1; i >= 0; i--) {
    const r = state.rects[i];
    if (x >= r.x0 && x <= r.x1 && y >= r.y && y < r.y + ROW_HEIGHT) return r;
  }
  return null;
}

function setupTimeline() {
  const canvas = $("timeline");
  let drag = null;
  canvas.addEventListener("mousedown", (event) => { drag = {x: event.clientX, moved: false}; });
  window.addEventListener("mouseup", async (event) => {
    if (!drag) return;
    const wasDrag = drag.moved;
    drag = null;
    if (wasDrag) { await drawTimeline(); return; }
    const block = blockAt(event);
    if (!block) return;
    if (block.merged) {
      zoom(block.a - (block.b - block.a) * 0.1, block.b + (block.b - block.a) * 0.1);
    } else {
      await jumpTo(block.node);
    }
  });
  canvas.addEventListener("mousemove", (event) => {
    const tip = $("timeline-tip");
    const state = view && view.timeline;
    if (drag && state) {
      const dx = event.clientX - drag.x;
      if (Math.abs(dx) > 2) {
        drag.moved = true;
        const shift = dx / canvas.clientWidth * (state.t1 - state.t0);
        state.t0 -= shift; state.t1 -= shift; state.zoomed = true;
        drag.x = event.clientX;
        drawTimelineBlocks();
      }
      return;
    }
    const block = blockAt(event);
    if (!block) { tip.hidden = true; return; }
    tip.textContent = block.name + " · " + durationText(block.b - block.a);
    tip.style.left = (event.offsetX + 12) + "px";
    tip.style.top = (event.offsetY + 12) + "px";
    tip.hidden = false;
  });
  canvas.addEventListener("mouseleave", () => { $("timeline-tip").hidden = true; });
  canvas.addEventListener("wheel", (event) => {
    const state = view && view.timeline;
    if (!state || state.t0 === null) return;
    event.preventDefault();
    const box = canvas.getBoundingClientRect();
    const at = state.t0 + (event.clientX - box.left) / box.width * (state.t1 - state.t0);
    const factor = event.deltaY > 0 ? 1.25 : 0.8;
    zoom(at - (at - state.t0) * factor, at + (state.t1 - at) * factor);
  }, {passive: false});
  canvas.addEventListener("dblclick", () => {
    const state = view && view.timeline;
    if (state && state.full) zoom(state.full[0], state.full[1]);
  });
  window.addEventListener("resize", () => { if (view && view.timeline) drawTimeline(); });
}

let zoomTimer = null;

function zoom(t0, t1) {
  const state = view.timeline;
  state.t0 = t0; state.t1 = t1; state.zoomed = true;
  drawTimelineBlocks();
  clearTimeout(zoomTimer);
  zoomTimer = setTimeout(drawTimeline, 80);
}

// ---------------------------------------------------------------------------
// Search

async function search(direction) {
  const text = $("search-text").value;
  const status = $("search-status");
  if (!text || !view || view.thread === null) return;
  status.textContent = "searching…";
  const params = {trace: view.trace, thread: view.thread, q: text, kind: $("search-kind").value, dir: direction};
  if (view.selected !== null) params.node = view.selected;
  // A value search goes on from the record of its last match while that
  // call is still the one selected.
  const last = view.lastMatch;
  if (last && last.kind === params.kind && last.thread === view.thread && last.node === view.selected &&
      last.record !== null) {
    params.record = last.record;
  }
  try {
    const found = await api("search", params);
    if (found.node === null) {
      status.textContent = "no match";
      return;
    }
    status.textContent = "";
    if (found.thread !== view.thread) await selectThread(found.thread);
    await jumpTo(found.node);
    view.lastMatch = {kind: params.kind, thread: found.thread, node: found.node, record: found.record};
  } catch (error) {
    status.textContent = "";
    showError(error);
  }
}

window.addEventListener("DOMContentLoaded", () => {
  $("search").addEventListener("submit", (event) => { event.preventDefault(); search(1); });
  $("search-prev").addEventListener("click", () => search(-1));
  setupTimeline();
});
