// Opens the visualizer page of the running demo in Debian's chromium (headless, driven by npm
// playwright-core) and reports what it shows as one JSON line per event:
//   node demo_page.js PAGE_URL SETTINGS_JSON      SETTINGS: {"screenshot": path, "patienceMs": n}
// Events: "topics" (the advertised topics and schemas), "canvases" (each drawn group's size and a
// digest of its pixels, twice, a few seconds apart), "boxes" (pairs of a detection box and the card found
// in the same frame's pixels, both in pixels of the frame), "state", "screenshot", "errors", "done".
"use strict";
const { chromium } = require("playwright-core");

const [url, settingsText] = process.argv.slice(2);
const settings = JSON.parse(settingsText || "{}");
const emit = (event) => process.stdout.write(JSON.stringify(event) + "\n");
const patience = Number(settings.patienceMs || 60000);

// What each drawn canvas holds now: its size and a digest of its pixels.
function canvasDigests() {
  const out = {};
  for (const canvas of document.querySelectorAll("canvas[data-group]")) {
    if (canvas.width <= 1) continue;
    const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
    let hash = 2166136261;
    for (let i = 0; i < data.length; i += 7) hash = Math.imul(hash ^ data[i], 16777619) >>> 0;
    out[canvas.dataset.group] = { width: canvas.width, height: canvas.height, hash };
  }
  return out;
}

// The card in the colour frame as the page received it (before any overlay), found by its colours
// alone: its cells are two warm tones (light: blue 60-91, green 150-181, red 220-251; dark: 20-51,
// 60-91, 140-171), which the wall's random colours hit in fewer than one pixel in a hundred. The
// card spans the columns, and then the rows, where at least a quarter of the pixels have its colours.
// Returned with the detection box of the same frame, both in frame pixels.
function cardAndBox() {
  const panel = state.panels.get("colour");
  const detections = state.latest.get("detections");
  if (!panel || !panel.image || !detections || !panel.frameSequence) return null;
  if (detections.message.sequenceNum !== panel.frameSequence) return null;
  const image = panel.image;
  const { width, height, data } = image;
  const isCard = (o) => {
    const r = data[o];
    const g = data[o + 1];
    const b = data[o + 2];
    const light = b >= 60 && b <= 91 && g >= 150 && g <= 181 && r >= 220 && r <= 251;
    const dark = b >= 20 && b <= 51 && g >= 60 && g <= 91 && r >= 140 && r <= 171;
    return light || dark;
  };
  const longestRun = (counts, threshold) => {
    let best = [-1, -1];
    let start = -1;
    for (let i = 0; i <= counts.length; i++) {
      const on = i < counts.length && counts[i] >= threshold;
      if (on && start < 0) start = i;
      if (!on && start >= 0) {
        if (i - start > best[1] - best[0]) best = [start, i];
        start = -1;
      }
    }
    return best;
  };
  const columns = new Array(width).fill(0);
  for (let v = 0; v < height; v++) for (let u = 0; u < width; u++) if (isCard((v * width + u) * 4)) columns[u]++;
  const [left, right] = longestRun(columns, Math.max(8, 0.25 * Math.max(...columns)));
  if (left < 0) return null;
  const rows = new Array(height).fill(0);
  for (let v = 0; v < height; v++) for (let u = left; u < right; u++) if (isCard((v * width + u) * 4)) rows[v]++;
  const [top, bottom] = longestRun(rows, Math.max(8, 0.25 * (right - left)));
  if (top < 0) return null;
  const d = (detections.message.detections || [])[0];
  if (!d) return { card: [left, top, right, bottom], box: null, sequenceNum: panel.frameSequence };
  return {
    card: [left, top, right, bottom],
    box: [d.xmin * width, d.ymin * height, d.xmax * width, d.ymax * height],
    label: d.label,
    confidence: d.confidence,
    sequenceNum: panel.frameSequence,
  };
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
  const page = await browser.newPage({ viewport: { width: 1600, height: 1000 } });
  const errors = [];
  page.on("pageerror", (err) => errors.push(String(err && err.message)));
  page.on("console", (msg) => {
    if (msg.type() === "error") errors.push("console: " + msg.text());
  });
  try {
    await page.goto(url, { timeout: patience });
    await page.waitForSelector("#status.connected", { timeout: patience });
    await page.evaluate(() => {
      // Remember which frame each panel shows (the page keeps only the picture).
      const show = setImage;
      setImage = (panel, channel, message) => {
        panel.frameSequence = message.sequenceNum;
        show(panel, channel, message);
      };
    });
    const groups = ["colour", "depth", "pointcloud"];
    await page.waitForFunction(
      (wanted) => wanted.every((g) => {
        const c = document.querySelector(`canvas[data-group="${g}"]`);
        return c && c.width > 1;
      }),
      groups,
      { timeout: patience },
    );
    emit({ event: "topics", topics: await page.evaluate(() => [...state.channels.values()].map((c) => ({ topic: c.topic, schema: c.schemaName }))) });
    const first = await page.evaluate(canvasDigests);
    // Depth comes slower than colour on a busy machine: a few seconds between the two looks.
    await page.waitForTimeout(Number(settings.changeMs || 3000));
    const second = await page.evaluate(canvasDigests);
    emit({ event: "canvases", first, second });

    // A few frames, each with the box the network gave for it.
    const pairs = [];
    const deadline = Date.now() + patience;
    while (pairs.length < 5 && Date.now() < deadline) {
      const pair = await page.evaluate(cardAndBox);
      if (pair && (pairs.length === 0 || pairs[pairs.length - 1].sequenceNum !== pair.sequenceNum)) pairs.push(pair);
      await page.waitForTimeout(150);
    }
    emit({ event: "boxes", pairs });
    emit({ event: "state", text: await page.textContent("#pipelineState"), serverStatus: await page.textContent("#serverStatus") });
    if (settings.screenshot) {
      await page.screenshot({ path: settings.screenshot, fullPage: true });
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
