// Opens the visualizer page in Debian's chromium (headless, driven by npm playwright-core) and
// reports what it shows as JSON lines: node page.js PAGE_URL SETTINGS_JSON
// SETTINGS: {"groups": [...], "notes": [topic, ...], "probes": [{"group", "x", "y"}], "box": {"group", "edge": [x, y], "inside": [x, y]},
//            "screenshot": path}
"use strict";
const { chromium } = require("playwright-core");

const [url, settingsText] = process.argv.slice(2);
const settings = JSON.parse(settingsText || "{}");
const emit = (event) => process.stdout.write(JSON.stringify(event) + "\n");
const patience = Number(settings.patienceMs || 30000);

async function pixel(page, group, x, y) {
  return page.evaluate(
    ([g, px, py]) => Array.from(document.querySelector(`canvas[data-group="${g}"]`).getContext("2d").getImageData(px, py, 1, 1).data),
    [group, x, y],
  );
}

async function main() {
  let browser;
  try {
    browser = await chromium.launch({
      executablePath: settings.chromium || "/usr/bin/chromium",
      headless: true,
      args: ["--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu"],
      timeout: patience,
    });
  } catch (err) {
    emit({ event: "launchFailed", message: String(err && err.message) });
    return;
  }
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const errors = [];
  page.on("pageerror", (err) => errors.push(String(err && err.message)));
  page.on("console", (msg) => {
    if (msg.type() === "error") errors.push("console: " + msg.text());
  });
  try {
    await page.goto(url, { timeout: patience });
    await page.waitForSelector("#status.connected", { timeout: patience });
    await page.waitForFunction(() => document.getElementById("version").textContent !== "unknown", null, { timeout: patience });
    emit({ event: "version", text: await page.textContent("#version") });

    for (const group of settings.groups || []) {
      await page.waitForFunction((g) => {
        const c = document.querySelector(`canvas[data-group="${g}"]`);
        return c && c.width > 1;
      }, group, { timeout: patience });
      emit({ event: "pixel", group, rgba: await pixel(page, group, 2, 2) });
    }
    for (const topic of settings.notes || []) {
      await page.waitForFunction((t) => {
        const n = document.querySelector(`li[data-topic="${t}"] .note`);
        return n && n.textContent !== "";
      }, topic, { timeout: patience });
      emit({ event: "note", topic, text: await page.textContent(`li[data-topic="${topic}"] .note`) });
    }
    for (const { group, x, y } of settings.probes || []) {
      await page.waitForFunction((g) => {
        const c = document.querySelector(`canvas[data-group="${g}"]`);
        return c && c.width > 1;
      }, group, { timeout: patience });
      emit({ event: "probe", group, x, y, rgba: await pixel(page, group, x, y) });
    }
    if (settings.box) {
      const { group, edge, inside } = settings.box;
      // The overlay is drawn once the group's detections arrived.
      await page.waitForFunction(
        ([g, x, y]) => {
          const d = document.querySelector(`canvas[data-group="${g}"]`).getContext("2d").getImageData(x, y, 1, 1).data;
          return d[0] === 255 && d[1] === 0 && d[2] === 255;
        },
        [group, edge[0], edge[1]],
        { timeout: patience },
      ).catch(() => {});
      emit({ event: "box", edge: await pixel(page, group, edge[0], edge[1]), inside: await pixel(page, group, inside[0], inside[1]) });
    }
    await page.waitForSelector("#graph g.node", { timeout: patience });
    emit({ event: "graph", nodes: await page.$$eval("#graph g.node text", (texts) => texts.map((t) => t.textContent)) });
    await page.waitForFunction(() => document.getElementById("pipelineState").textContent !== "No state yet", null, { timeout: patience });
    emit({ event: "state", text: await page.textContent("#pipelineState") });

    await page.keyboard.press("q");
    emit({ event: "pressed", key: "q" });
    if (settings.screenshot) {
      await page.screenshot({ path: settings.screenshot });
      emit({ event: "screenshot", path: settings.screenshot });
    }
  } catch (err) {
    emit({ event: "failed", message: String(err && err.message) });
  }
  emit({ event: "errors", errors });
  await browser.close();
  emit({ event: "done" });
}

main();
