// The web view of tervin serve in headless Chromium (Debian's chromium,
// driven by playwright-core): the table fills, quality colours follow the
// quality words, the trend moves, and a banner tells of the image that
// `tervin compile` hands over. Takes screenshots of the page on the way.
//
//   node view.mjs TERVIN PLANT_DIR NODE_MODULES SHOT_DIR
import { spawn, spawnSync, execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const [tervin, plantSource, nodeModules, shotDir] = process.argv.slice(2);
const require = createRequire(path.join(path.resolve(nodeModules), "noop.js"));
const { chromium } = require("playwright-core");

let failures = 0, passes = 0;
function check(ok, what) {
  if (ok) {
    passes++;
    console.log(`ok   ${what}`);
  } else {
    failures++;
    console.log(`FAIL ${what}`);
  }
}

function findChromium() {
  for (const name of ["chromium", "chromium-browser"]) {
    const r = spawnSync("sh", ["-c", `command -v ${name}`], { encoding: "utf8" });
    if (r.status === 0 && r.stdout.trim()) return r.stdout.trim();
  }
  return null;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, fn, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      /* not yet */
    }
    if (Date.now() > end) return null;
    await sleep(100);
  }
}

// A copy of the example plant that hands compiled images over (slots 169, 170).
const work = fs.mkdtempSync(path.join(os.tmpdir(), "tervin-view-"));
const plant = path.join(work, "plant");
fs.cpSync(plantSource, plant, { recursive: true });
const list = path.join(plant, "plant.lst");
fs.writeFileSync(list, fs.readFileSync(list, "utf8").replace(/^! (169,|170,)/gm, "$1"));
const tokenFile = path.join(work, "token");
const token = "view-test-token-0123456789";
fs.writeFileSync(tokenFile, token + "\n", { mode: 0o600 });

const server = spawn(tervin, ["serve", plant, "--http", "127.0.0.1:0", "--interval", "0.2",
                              "--token-file", tokenFile], { stdio: ["ignore", "ignore", "pipe"] });
let stderr = "";
server.stderr.on("data", (d) => (stderr += d));
let browser;
try {
  const base = await until("serving", () => (stderr.match(/serving (http:\/\/127\.0\.0\.1:\d+\/)/) || [])[1]);
  if (!base) throw new Error("serve did not start:\n" + stderr);

  const exe = findChromium();
  if (!exe) throw new Error("no chromium on PATH");
  const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync"];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  browser = await chromium.launch({ executablePath: exe, args });
  const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
  const foreign = [];
  page.on("request", (r) => {
    if (!r.url().startsWith(base) && !r.url().startsWith("data:")) foreign.push(r.url());
  });
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(base);

  // The table fills with the plant's points.
  const rows = await until("rows", async () => {
    const n = await page.locator("#points tbody tr").count();
    return n >= 40 ? n : 0;
  });
  check(rows >= 40, `the table fills (${rows} rows)`);
  check((await page.locator('tr[data-tag="HMS"] td.unit').textContent()) === "kcal/kg",
        "units come from the point texts");
  const valueText = await page.locator('tr[data-tag="HMS"] td.value').textContent();
  check(Math.abs(Number(valueText) - 829.4653) < 1e-3, `HMS shows its value (${valueText})`);

  // Colours follow quality: good green, and red once an input is bad.
  const badge = page.locator('tr[data-tag="HMS"] .q');
  const goodColour = await badge.evaluate((e) => getComputedStyle(e).color);
  check((await badge.textContent()) === "good" && goodColour === "rgb(31, 157, 85)",
        `good quality is green (${goodColour})`);
  const put = await fetch(base + "api/points/MSTEMP", {
    method: "PUT", headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
    body: JSON.stringify({ value: 540, quality: 8 }),
  });
  check(put.status === 202, `a write with the token is accepted (${put.status})`);
  const bad = await until("bad", async () => ((await badge.textContent()).startsWith("bad") ? 1 : 0));
  const badColour = await badge.evaluate((e) => getComputedStyle(e).color);
  check(bad && badColour === "rgb(201, 56, 56)", `bad quality is red (${badColour})`);

  // The filter keeps the rows whose tag or text match.
  await page.fill("#filter", "enthalpy");
  const visible = await page.locator("#points tbody tr:visible").count();
  check(visible > 0 && visible < rows, `the filter narrows the table (${visible} of ${rows})`);
  await page.fill("#filter", "");

  // The trend moves: its samples grow and its last time advances.
  await page.locator('tr[data-tag="HMS"] input[type=checkbox]').check();
  await sleep(300);
  const t0 = Number(await page.locator("#trend").getAttribute("data-last"));
  const n0 = Number(await page.locator("#trend").getAttribute("data-samples"));
  await sleep(1500);
  const t1 = Number(await page.locator("#trend").getAttribute("data-last"));
  const n1 = Number(await page.locator("#trend").getAttribute("data-samples"));
  check(t1 > t0 && n1 > n0, `the trend moves (${n0} -> ${n1} samples)`);
  check((await page.locator("#trend").getAttribute("data-series")).split(",").includes("HMS"),
        "a ticked point joins the trend");
  fs.mkdirSync(shotDir, { recursive: true });
  await sleep(1500);
  await page.screenshot({ path: path.join(shotDir, "serve-view.png") });

  // A division by zero that an input brings at run time: the panel shows its
  // statement with file:line:col, in red, and its count climbs while it fails.
  const runItem = page.locator("#diagnostics li.run", { hasText: "division-by-zero" });
  const flow = await (await fetch(base + "api/points/MSFLOW")).json();
  const setFlow = (value) => fetch(base + "api/points/MSFLOW", {
    method: "PUT", headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
    body: JSON.stringify({ value }),
  });
  check((await setFlow(0)).status === 202, "MSFLOW set to 0");
  const runText = await until("run-time record", async () => (await runItem.count()) ? runItem.textContent() : null);
  check(runText && /^fluegas\.frm:17:27/.test(runText) && runText.includes("run-time error"),
        `the run-time division shows with its place (${runText})`);
  const c0 = Number(runText ? await runItem.getAttribute("data-count") : 0);
  const climbed = await until("count", async () => Number(await runItem.getAttribute("data-count")) >= c0 + 3);
  check(climbed, `its count climbs live (${c0} -> ${runText ? await runItem.getAttribute("data-count") : "?"})`);
  const runColour = runText ? await runItem.locator(".sev").evaluate((e) => getComputedStyle(e).color) : "";
  check(runColour === "rgb(201, 56, 56)", `a run-time error is red (${runColour})`);
  check(/failing at run time/.test(await page.locator("#diag-count").textContent()), "the head counts it");
  await page.locator('tr[data-tag="HMS"] input[type=checkbox]').uncheck();
  await page.locator('tr[data-tag="RADLOSS"] input[type=checkbox]').check();
  await sleep(1500);
  await page.screenshot({ path: path.join(shotDir, "serve-runtime.png") });
  await setFlow(flow.value);
  const stopped = await until("stopped", async () => {
    const a = Number(await runItem.getAttribute("data-count"));
    await sleep(800);
    return Number(await runItem.getAttribute("data-count")) === a;
  });
  check(stopped, "its count stops once MSFLOW is back");

  // A reload banner after `tervin compile` hands over a new image.
  check(await page.locator("#reload-banner").isHidden(), "no banner before a new image");
  const turbine = path.join(plant, "turbine.frm");
  fs.appendFileSync(turbine, "NEWPT = GENMW * 2\n*END\nLATE = 1\n");
  const compiled = spawnSync(tervin, ["compile", plant], { encoding: "utf8" });
  check(compiled.status === 0, `tervin compile hands over an image (${compiled.status} ${compiled.stderr})`);
  const shown = await until("banner", () => page.locator("#reload-banner").isVisible(), 10000);
  check(shown, "a banner tells of the new image");
  const text = shown ? await page.locator("#reload-text").textContent() : "";
  check(/image 1/.test(text), `the banner names the image (${text})`);
  // The diagnostics follow the sources of the new image, with file and line.
  const diag = await until("diagnostics", async () => {
    const t = await page.locator("#diagnostics li:not(.run)").first().textContent();
    return t.includes("ignored-after-end") ? t : null;
  });
  check(diag && /^turbine\.frm:41:1/.test(diag), `the diagnostics of the new sources show (${diag})`);
  await sleep(800);
  await page.screenshot({ path: path.join(shotDir, "serve-reload.png") });

  check(foreign.length === 0, `no request leaves the service (${foreign.join(" ")})`);
  check(errors.length === 0, `no script errors (${errors.join("; ")})`);
} catch (e) {
  failures++;
  console.log("FAIL " + (e && e.stack ? e.stack : e));
} finally {
  if (browser) await browser.close();
  server.kill("SIGTERM");
  await new Promise((r) => server.once("exit", r));
  fs.rmSync(work, { recursive: true, force: true });
}
console.log(`${passes} passed, ${failures} failed`);
process.exit(failures ? 1 : 0);
