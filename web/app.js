// The web view of tervin serve: the point table, the trend over the history
// ring and the diagnostics, kept current by the event stream (/api/events).
(() => {
  "use strict";

  const COLORS = ["#2f6fed", "#e8590c", "#2b8a3e", "#ae3ec9", "#1098ad", "#f08c00", "#c2255c", "#5c7cfa"];
  const MAX_TREND = 8;

  const state = {
    points: [],           // {point, tag, value, quality, status, text, unit}
    byTag: new Map(),     // tag -> {info, row, valueCell, qualityCell, box}
    picked: [],           // tags in the trend
    windowS: 900,
    trend: null,
    data: null,           // [times(s), ...values] for uPlot
    quality: [],          // per picked tag: quality words aligned with data[0]
    image: null,
  };

  const $ = (id) => document.getElementById(id);
  const fmtTime = (ms) => new Date(ms).toLocaleTimeString([], { hour12: false });

  function fmtValue(v) {
    if (v === null || v === undefined) return "–";
    if (Number.isInteger(v)) return String(v);
    const a = Math.abs(v);
    if (a !== 0 && (a >= 1e7 || a < 1e-4)) return v.toExponential(4);
    return v.toPrecision(7).replace(/(\.\d*?)0+$/, "$1").replace(/\.$/, "");
  }

  function qualityBadge(cell, q) {
    cell.textContent = q === 0 ? "good" : `bad (${q})`;
    cell.className = "q " + (q === 0 ? "q-good" : "q-bad");
    cell.title = q === 0 ? "quality word 0" : `quality word ${q}: an input was not good or an operation failed`;
  }

  async function getJson(url) {
    const r = await fetch(url, { cache: "no-store" });
    if (!r.ok) throw new Error(`${url}: ${r.status}`);
    return r.json();
  }

  // ---- table ----------------------------------------------------------------

  function buildTable(points) {
    const body = $("points").tBodies[0];
    body.textContent = "";
    state.byTag.clear();
    for (const p of points) {
      const tr = document.createElement("tr");
      tr.dataset.tag = p.tag;
      const pick = document.createElement("td");
      pick.className = "pick";
      const box = document.createElement("input");
      box.type = "checkbox";
      box.title = "Show in the trend";
      box.addEventListener("change", () => togglePick(p.tag, box.checked));
      pick.append(box);
      const swatch = document.createElement("span");
      swatch.className = "swatch";
      pick.append(swatch);
      const tag = cell("td", "tag", p.tag);
      const value = cell("td", "value num", fmtValue(p.value));
      const unit = cell("td", "unit", p.unit);
      const qtd = document.createElement("td");
      const q = document.createElement("span");
      qtd.append(q);
      qualityBadge(q, p.quality);
      const text = cell("td", "text", p.text);
      tr.append(pick, tag, value, unit, qtd, text);
      body.append(tr);
      state.byTag.set(p.tag, { info: p, row: tr, valueCell: value, qualityCell: q, box, swatch });
    }
    $("count").textContent = `${points.length}`;
    applyFilter();
  }

  function cell(kind, cls, text) {
    const c = document.createElement(kind);
    c.className = cls;
    c.textContent = text;
    return c;
  }

  function applyFilter() {
    const f = $("filter").value.trim().toLowerCase();
    let shown = 0;
    for (const [tag, e] of state.byTag) {
      const hit = !f || tag.toLowerCase().includes(f) || e.info.text.toLowerCase().includes(f);
      e.row.hidden = !hit;
      if (hit) shown++;
    }
    $("count").textContent = f ? `${shown} of ${state.byTag.size}` : `${state.byTag.size}`;
  }

  // Values are taken at once (the trend reads them); the cells are redrawn
  // once a frame, however many scans arrived, so a large plant stays smooth.
  const dirty = new Set();
  let frame = 0;
  function updatePoint(tag, value, quality) {
    const e = state.byTag.get(tag);
    if (!e) return;
    e.info.value = value;
    e.info.quality = quality;
    dirty.add(e);
    if (!frame) frame = requestAnimationFrame(redraw);
  }

  function redraw() {
    frame = 0;
    for (const e of dirty) {
      e.valueCell.textContent = fmtValue(e.info.value);
      e.valueCell.classList.add("flash");
      qualityBadge(e.qualityCell, e.info.quality);
    }
    const flashed = [...dirty];
    dirty.clear();
    requestAnimationFrame(() => requestAnimationFrame(() => flashed.forEach((e) => e.valueCell.classList.remove("flash"))));
  }

  // ---- trend ----------------------------------------------------------------

  function togglePick(tag, on) {
    const i = state.picked.indexOf(tag);
    if (on && i < 0) {
      if (state.picked.length >= MAX_TREND) {
        state.byTag.get(tag).box.checked = false;
        return;
      }
      state.picked.push(tag);
    }
    if (!on && i >= 0) state.picked.splice(i, 1);
    markPicked();
    loadTrend();
  }

  function markPicked() {
    for (const [tag, e] of state.byTag) {
      const i = state.picked.indexOf(tag);
      e.box.checked = i >= 0;
      e.row.classList.toggle("picked", i >= 0);
      e.swatch.style.background = i >= 0 ? COLORS[i % COLORS.length] : "transparent";
    }
  }

  // Shades the time spans in which any trended point had a bad quality word.
  function shadeBad(u) {
    const times = u.data[0];
    if (!times || times.length < 2) return;
    const ctx = u.ctx;
    const { left, top, width, height } = u.bbox;
    ctx.save();
    ctx.beginPath();
    ctx.rect(left, top, width, height);
    ctx.clip();
    ctx.fillStyle = "rgba(201, 56, 56, 0.13)";
    let start = -1;
    const x = (t) => u.valToPos(t, "x", true);
    for (let k = 0; k <= times.length; k++) {
      const bad = k < times.length && state.quality.some((q) => q[k] !== 0 && q[k] !== undefined);
      if (bad && start < 0) start = k;
      if (!bad && start >= 0) {
        const x0 = x(times[start]);
        const x1 = x(times[Math.min(k, times.length - 1)]);
        ctx.fillRect(x0, top, Math.max(x1 - x0, 2), height);
        start = -1;
      }
    }
    ctx.restore();
  }

  function trendSize() {
    const el = $("trend");
    return { width: Math.max(el.clientWidth, 300), height: 320 };
  }

  // Each unit has a scale of its own, so that a flow and an enthalpy both
  // fill the plot; the first two units get an axis, left and right.
  function makeTrend() {
    if (state.trend) state.trend.destroy();
    const series = [{}];
    const scales = { x: { time: true } };
    const axis = { stroke: "#6b7385", grid: { stroke: "#eef1f6" }, ticks: { stroke: "#e2e6ee" } };
    const clock = (u, splits) =>
      splits.map((v) => new Date(v * 1000).toLocaleTimeString([], { hour12: false }));
    const axes = [{ ...axis, values: clock, space: 70 }];
    const units = [];
    state.picked.forEach((tag, i) => {
      const info = state.byTag.get(tag)?.info;
      const unit = info && info.unit ? info.unit : tag;
      if (!units.includes(unit)) {
        units.push(unit);
        scales[unit] = { auto: true };
        const n = units.length;
        if (n <= 2) {
          axes.push({ ...axis, scale: unit, side: n === 1 ? 3 : 1, size: 70, label: info && info.unit ? unit : "",
                      labelSize: 18, grid: n === 1 ? axis.grid : { show: false } });
        }
      }
      series.push({
        label: info && info.unit ? `${tag} (${info.unit})` : tag,
        scale: unit,
        stroke: COLORS[i % COLORS.length],
        width: 1.75,
        spanGaps: false,
        value: (u, v) => fmtValue(v),
      });
    });
    if (units.length === 0) axes.push({ ...axis, size: 70 });
    const opts = {
      ...trendSize(),
      series,
      scales,
      axes,
      legend: { live: true },
      cursor: { drag: { x: true, y: false } },
      hooks: { drawClear: [shadeBad] },
    };
    state.trend = new uPlot(opts, state.data, $("trend"));
    markTrend();
  }

  async function loadTrend() {
    if (state.picked.length === 0) {
      state.data = [[]];
      state.quality = [];
      makeTrend();
      return;
    }
    const since = state.windowS > 0 ? `&since=-${state.windowS}s` : "";
    try {
      const h = await getJson(`/api/history?tags=${state.picked.map(encodeURIComponent).join(",")}${since}`);
      state.data = [h.time.map((t) => t / 1000), ...state.picked.map((t) => h.values[t] || [])];
      state.quality = state.picked.map((t) => h.qualities[t] || []);
    } catch (e) {
      state.data = [[], ...state.picked.map(() => [])];
      state.quality = state.picked.map(() => []);
    }
    makeTrend();
  }

  function appendTrend(timeMs, values) {
    if (!state.trend || state.picked.length === 0 || !state.data) return;
    const t = timeMs / 1000;
    state.data[0].push(t);
    state.picked.forEach((tag, i) => {
      const e = state.byTag.get(tag);
      state.data[i + 1].push(e ? e.info.value : null);
      state.quality[i].push(e ? e.info.quality : 0);
    });
    if (state.windowS > 0) {
      let drop = 0;
      while (drop < state.data[0].length && state.data[0][drop] < t - state.windowS) drop++;
      if (drop > 0) {
        state.data = state.data.map((col) => col.slice(drop));
        state.quality = state.quality.map((col) => col.slice(drop));
      }
    }
    state.trend.setData(state.data);
    markTrend();
  }

  // How much the trend holds, for whoever watches the page (and its test).
  function markTrend() {
    const el = $("trend");
    el.dataset.samples = state.data ? state.data[0].length : 0;
    el.dataset.series = state.picked.join(",");
    if (state.data && state.data[0].length) el.dataset.last = state.data[0][state.data[0].length - 1];
  }

  // ---- diagnostics ------------------------------------------------------------

  // The compile records as the last fetch gave them; the run-time records by
  // statement and code, merged from the fetch and each runtime event.
  const diag = { compile: [], run: new Map() };
  const runKey = (x) => `${x.task}/${x.instruction}/${x.code}`;

  async function loadDiagnostics() {
    let d;
    try {
      d = await getJson("/api/diagnostics");
    } catch (e) {
      return;
    }
    diag.compile = d.compile || [];
    diag.run = new Map((d.run || []).map((x) => [runKey(x), x]));
    renderDiagnostics();
  }

  function mergeRuntime(e) {
    for (const x of e.changed || []) diag.run.set(runKey(x), x);
    renderDiagnostics();
  }

  function diagItem(x, run) {
    const li = document.createElement("li");
    li.className = x.severity + (run ? " run" : "");
    const loc = cell("span", "loc", x.file ? `${x.file}:${x.line}${x.column ? ":" + x.column : ""}` : "plant");
    const sev = cell("span", "sev", run ? `run-time ${x.severity}` : x.severity);
    const text = cell("span", "text", x.text + (x.hint ? ` (${x.hint})` : ""));
    const code = cell("span", "code", x.code ? `[${x.code}]` : "");
    li.append(loc, sev, text, code);
    if (run) {
      const times = x.count === 1 ? "once" : `${x.count.toLocaleString()} times`;
      const span = x.first_scan === x.last_scan ? `scan ${x.first_scan}` : `scans ${x.first_scan}–${x.last_scan}`;
      const when = x.last_time ? `, last ${fmtTime(x.last_time)}` : "";
      const seen = cell("span", "seen", `${times}, ${span}${when}`);
      seen.title = `task ${x.task}, ${x.symbol || "instruction " + x.instruction}`;
      li.dataset.count = x.count;
      li.append(seen);
    }
    return li;
  }

  function renderDiagnostics() {
    const list = $("diagnostics");
    list.textContent = "";
    const run = [...diag.run.values()];
    for (const x of run) list.append(diagItem(x, true));
    for (const x of diag.compile) list.append(diagItem(x, false));
    const all = [...run, ...diag.compile];
    if (all.length === 0) list.append(cell("li", "none", "No errors or warnings."));
    const errors = all.filter((x) => x.severity === "error").length;
    const warnings = all.filter((x) => x.severity === "warning").length;
    const count = (n, word) => `${n} ${word}${n === 1 ? "" : "s"}`;
    const ran = run.length ? `; ${count(run.length, "statement")} failing at run time` : "";
    $("diag-count").textContent = all.length ? `${count(errors, "error")}, ${count(warnings, "warning")}${ran}` : "";
  }

  // ---- live ---------------------------------------------------------------------

  function setLink(kind, text) {
    const pill = $("link");
    pill.className = "pill pill-" + kind;
    pill.textContent = text;
  }

  async function loadPoints(keepPicks) {
    const data = await getJson("/api/points");
    state.points = data.points;
    state.image = data.image;
    buildTable(data.points);
    $("image").textContent = data.image;
    if (data.scan) $("scan").textContent = data.scan;
    if (data.time) $("time").textContent = fmtTime(data.time);
    const known = new Set(data.points.map((p) => p.tag));
    state.picked = (keepPicks ? state.picked : []).filter((t) => known.has(t));
    if (state.picked.length === 0) {
      // Start with the first two results that have a unit.
      state.picked = data.points.filter((p) => p.written && p.unit).slice(0, 2).map((p) => p.tag);
    }
    markPicked();
    await loadTrend();
  }

  async function loadStatus() {
    try {
      const s = await getJson("/api/status");
      $("p99").textContent = s.period_ms && s.period_ms.p99 ? `${s.period_ms.p99.toFixed(1)} ms` : "–";
      if (s.plant) {
        $("plant").textContent = s.plant;
        document.title = `${s.plant} · tervin`;
      }
    } catch (e) {
      /* the stream tells whether the service is there */
    }
  }

  function connect() {
    const es = new EventSource("/api/events");
    es.addEventListener("open", () => setLink("live", "live"));
    es.addEventListener("error", () => setLink("down", "reconnecting"));
    es.addEventListener("scan", (ev) => {
      const e = JSON.parse(ev.data);
      for (const [tag, [v, q]] of Object.entries(e.values)) updatePoint(tag, v, q);
      $("scan").textContent = e.scan;
      $("time").textContent = fmtTime(e.time);
      appendTrend(e.time, e.values);
    });
    es.addEventListener("reload", async (ev) => {
      const e = JSON.parse(ev.data);
      $("reload-text").textContent =
        `New compiled image loaded at ${fmtTime(e.time)} (image ${e.image}, ${e.points} points).`;
      $("reload-banner").hidden = false;
      await loadPoints(true);
      await loadDiagnostics();
    });
    es.addEventListener("diagnostics", loadDiagnostics);
    es.addEventListener("runtime", (ev) => mergeRuntime(JSON.parse(ev.data)));
    es.addEventListener("resync", () => loadPoints(true));
  }

  function init() {
    $("filter").addEventListener("input", applyFilter);
    $("reload-close").addEventListener("click", () => ($("reload-banner").hidden = true));
    for (const b of $("window").querySelectorAll("button")) {
      b.addEventListener("click", () => {
        for (const o of $("window").querySelectorAll("button")) o.classList.toggle("on", o === b);
        state.windowS = Number(b.dataset.s);
        loadTrend();
      });
    }
    window.addEventListener("resize", () => state.trend && state.trend.setSize(trendSize()));
    loadPoints(false).then(connect, () => setLink("down", "no service"));
    loadDiagnostics();
    loadStatus();
    setInterval(loadStatus, 5000);
  }

  init();
})();
