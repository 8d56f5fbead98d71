// Opens the visualizer page of the running demo in Debian's chromium (headless, driven by npm
// playwright-core) and reports what it shows as one JSON line per event:
//   node demo_page.js PAGE_URL SETTINGS_JSON      SETTINGS: {"screenshot": path, "patienceMs": n}
// Events: "topics" (the advertised topics and schemas), "canvases" (each drawn group's size and a
// digest of its pixels, twice, a few seconds apart), "frames" (per frame the scene's objects found in
// its pixels and its detection boxes, in pixels of the frame), "statuses" (what the page's server
// status line said at each look), "received" (the messages of each topic the page took in while it
// looked, and over how many milliseconds), "state", "screenshot", "errors", "done".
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

// The scene's objects in the colour frame as the page received it (before any overlay), found by
// their colours alone: each is painted in two tones of its own (blue, green, red ranges below), with
// a little noise. A camera's pixel is the mean of the surface over its footprint, so a pixel across
// the edge of two cells is a blend of the two tones: a pixel has an object's colours when it lies
// near the line between its two tones, which the wall's random colours hit in about one pixel in a
// hundred and the grey floor never. An object spans the columns, and then the rows, where at least
// a quarter of the pixels have its colours. Returned with the detections of the same frame, all in
// frame pixels.
const OBJECT_COLOURS = {
  1: [[60, 91, 150, 181, 220, 251], [20, 51, 60, 91, 140, 171]],    // the card: warm
  2: [[200, 231, 160, 191, 40, 71], [120, 151, 80, 111, 10, 41]],   // the box: cool blue
  3: [[40, 71, 200, 231, 150, 181], [30, 61, 110, 141, 60, 91]],    // the poster: yellow-green
};

function objectsAndBoxes(objectColours) {
  const panel = state.panels.get("colour");
  const detections = state.latest.get("detections");
  if (!panel || !panel.image || !detections || !panel.frameSequence) return null;
  if (detections.message.sequenceNum !== panel.frameSequence) return null;
  const image = panel.image;
  const { width, height, data } = image;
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
  // How far a pixel may lie from the line between the two tones: a tone's own noise reaches half
  // of its range (15 levels) in each channel.
  const NEAR = 28;
  const find = (tones) => {
    const [a, b] = tones.map(([b0, b1, g0, g1, r0, r1]) => [(r0 + r1) / 2, (g0 + g1) / 2, (b0 + b1) / 2]);
    const ab = [b[0] - a[0], b[1] - a[1], b[2] - a[2]];
    const length2 = ab[0] * ab[0] + ab[1] * ab[1] + ab[2] * ab[2];
    const has = (o) => {
      const p = [data[o] - a[0], data[o + 1] - a[1], data[o + 2] - a[2]];
      const t = Math.min(1, Math.max(0, (p[0] * ab[0] + p[1] * ab[1] + p[2] * ab[2]) / length2));
      const d = [p[0] - t * ab[0], p[1] - t * ab[1], p[2] - t * ab[2]];
      return d[0] * d[0] + d[1] * d[1] + d[2] * d[2] <= NEAR * NEAR;
    };
    const columns = new Array(width).fill(0);
    for (let v = 0; v < height; v++) for (let u = 0; u < width; u++) if (has((v * width + u) * 4)) columns[u]++;
    const [left, right] = longestRun(columns, Math.max(8, 0.25 * Math.max(...columns)));
    if (left < 0) return null;
    const rows = new Array(height).fill(0);
    for (let v = 0; v < height; v++) for (let u = left; u < right; u++) if (has((v * width + u) * 4)) rows[v]++;
    const [top, bottom] = longestRun(rows, Math.max(8, 0.25 * (right - left)));
    if (top < 0) return null;
    return [left, top, right, bottom];
  };
  const boxes = (detections.message.detections || []).map((d) => ({
    label: d.label || 0,
    confidence: d.confidence,
    // The protobuf form leaves out fields that are 0.
    box: [(d.xmin || 0) * width, (d.ymin || 0) * height, (d.xmax || 0) * width, (d.ymax || 0) * height],
  }));
  const objects = Object.entries(objectColours).map(([label, tones]) => ({ label: Number(label), found: find(tones) }));
  return { sequenceNum: panel.frameSequence, objects, boxes };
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
    // Depth comes slower than colour on a busy machine, and the emulated stereo can pause for
    // seconds under load: the second look waits until every canvas has drawn anew, at least
    // changeMs after the first and at most the patience.
    const changeStart = Date.now();
    await page.waitForTimeout(Number(settings.changeMs || 3000));
    let second = await page.evaluate(canvasDigests);
    const redrawn = (now) => groups.every((g) => !first[g] || !now[g] || first[g].hash !== now[g].hash);
    while (!redrawn(second) && Date.now() - changeStart < patience) {
      await page.waitForTimeout(250);
      second = await page.evaluate(canvasDigests);
    }
    emit({ event: "canvases", first, second, waitedMs: Date.now() - changeStart });

    // A few frames, each with the boxes the network gave for it, and the status line at each look.
    const frames = [];
    const statuses = [];
    await page.evaluate(() => {
      // Count what the page takes in per topic while it is looked at.
      window.receivedPerTopic = {};
      const take = onChannelMessage;
      onChannelMessage = (channel, payload) => {
        window.receivedPerTopic[channel.topic] = (window.receivedPerTopic[channel.topic] || 0) + 1;
        take(channel, payload);
      };
    });
    const lookStart = Date.now();
    const deadline = lookStart + patience;
    while ((frames.length < 5 || statuses.length < 20) && Date.now() < deadline) {
      const frame = await page.evaluate(objectsAndBoxes, OBJECT_COLOURS);
      if (frame && (frames.length === 0 || frames[frames.length - 1].sequenceNum !== frame.sequenceNum)) frames.push(frame);
      statuses.push(await page.textContent("#serverStatus"));
      await page.waitForTimeout(150);
    }
    emit({ event: "received", counts: await page.evaluate(() => window.receivedPerTopic), ms: Date.now() - lookStart });
    emit({ event: "frames", frames });
    emit({ event: "statuses", statuses });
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
