// The visualizer page: connects to the library's WebSocket server, lists its topics by group,
// draws image topics with their group's detections and annotations, shows the pipeline graph and
// state, and sends key presses back to the application.
"use strict";

const SUBPROTOCOL = "foxglove.websocket.v1";
const DEFAULT_WS_PORT = 8765;
const STATE_POLL_MS = 3000;

const state = {
  ws: null,
  schemas: new ZelProto.SchemaSet(),
  channels: new Map(), // channel id -> channel
  subscriptions: new Map(), // subscription id -> channel id
  nextSubscriptionId: 1,
  services: new Map(), // name -> service
  servicesById: new Map(),
  pending: new Map(), // call id -> {service, resolve, reject}
  nextCallId: 1,
  groups: {}, // topic -> group
  panels: new Map(), // group name -> panel
  latest: new Map(), // topic -> last decoded message
  stateTimer: null,
  serverStatusTimer: null,
  drawScheduled: false,
  workerFailed: false,
};

const $ = (id) => document.getElementById(id);

async function serverAddress() {
  const params = new URLSearchParams(window.location.search);
  const given = params.get("ws");
  if (given) return given.includes("://") ? given : "ws://" + given;
  const host = window.location.hostname || "127.0.0.1";
  return "ws://" + (host.includes(":") ? "[" + host + "]" : host) + ":" + (await webSocketPort());
}

// The library's page server names the port of its connection's WebSocket server in a header of
// every answer, asked again at every connection attempt (the application may have been started
// again on another port); a page from anywhere else connects to the default port.
async function webSocketPort() {
  try {
    const answer = await fetch(window.location.pathname || "/", { method: "HEAD", cache: "no-store" });
    const port = Number(answer.headers.get("X-Zelvio-WebSocket-Port"));
    if (Number.isInteger(port) && port > 0 && port < 65536) return port;
  } catch (err) {
    // No page server to ask (a page opened as a file, or a server that went away).
  }
  return DEFAULT_WS_PORT;
}

function setStatus(text, kind) {
  const el = $("status");
  el.textContent = text;
  el.className = "status " + kind;
}

// ---- the connection ----

// The WebSocket as the page uses it (readyState, send, close and the open, close and message
// handlers), read in a worker (socket.js) so that drawing never keeps the socket waiting.
class WorkerSocket {
  constructor(url, protocols, onFailure) {
    this.readyState = WebSocket.CONNECTING;
    this.onopen = null;
    this.onclose = null;
    this.onmessage = null;
    this.worker = new Worker("socket.js");
    this.worker.onmessage = (event) => {
      const m = event.data;
      if (m.op === "open") {
        this.readyState = WebSocket.OPEN;
        if (this.onopen) this.onopen();
      } else if (m.op === "message") {
        if (this.onmessage) this.onmessage({ data: m.data });
      } else if (m.op === "close") {
        this.closed();
      }
    };
    // The worker's script could not be loaded or failed: the page reads the socket itself from now on.
    this.worker.onerror = () => {
      onFailure();
      this.closed();
    };
    this.worker.postMessage({ op: "open", url, protocols });
  }
  send(data) {
    this.worker.postMessage({ op: "send", data });
  }
  close() {
    this.worker.postMessage({ op: "close" });
  }
  closed() {
    if (this.readyState === WebSocket.CLOSED) return;
    this.readyState = WebSocket.CLOSED;
    this.worker.terminate();
    if (this.onclose) this.onclose();
  }
}

function openSocket(url, protocols) {
  if (typeof Worker === "function" && !state.workerFailed) {
    try {
      return new WorkerSocket(url, protocols, () => {
        state.workerFailed = true;
      });
    } catch (e) {
      state.workerFailed = true;
    }
  }
  const ws = new WebSocket(url, protocols);
  ws.binaryType = "arraybuffer";
  return ws;
}

async function connect() {
  const url = await serverAddress();
  setStatus("Connecting to " + url, "connecting");
  const ws = openSocket(url, [SUBPROTOCOL]);
  state.ws = ws;
  ws.onopen = () => setStatus("Connected to " + url, "connected");
  ws.onclose = () => {
    setStatus("Disconnected from " + url, "disconnected");
    resetSession();
    setTimeout(connect, 2000);
  };
  ws.onmessage = (event) => {
    try {
      if (typeof event.data === "string") onText(JSON.parse(event.data));
      else onBinary(new Uint8Array(event.data));
    } catch (err) {
      console.warn("message not understood:", err);
    }
  };
}

function resetSession() {
  state.channels.clear();
  state.subscriptions.clear();
  state.services.clear();
  state.servicesById.clear();
  for (const call of state.pending.values()) call.reject(new Error("connection closed"));
  state.pending.clear();
  if (state.stateTimer) clearInterval(state.stateTimer);
  state.stateTimer = null;
}

function onText(msg) {
  switch (msg.op) {
    case "serverInfo":
      $("server").textContent = msg.name || "";
      break;
    case "advertise":
      for (const channel of msg.channels) addChannel(channel);
      refreshGroups();
      break;
    case "unadvertise":
      for (const id of msg.channelIds) removeChannel(id);
      refreshGroups();
      break;
    case "advertiseServices":
      for (const service of msg.services) {
        state.services.set(service.name, service);
        state.servicesById.set(service.id, service);
      }
      onServices();
      break;
    case "serviceCallFailure": {
      const call = state.pending.get(msg.callId);
      if (call) {
        state.pending.delete(msg.callId);
        call.reject(new Error(msg.message));
      }
      break;
    }
    case "status":
      showServerStatus(msg);
      break;
    default:
      break;
  }
}

// A status from the server is news, not a state: it shows for a few seconds. A dropped message means
// this page fell behind the camera for a moment; the next message replaces it.
const SERVER_STATUS_MS = 4000;

function showServerStatus(msg) {
  const el = $("serverStatus");
  const text = msg.message || "";
  el.textContent = /^Message dropped/.test(text) ? "Skipped a message this page could not take in time (" + text + ")" : text;
  el.className = msg.level === 2 ? "error" : msg.level === 1 ? "warning" : "";
  clearTimeout(state.serverStatusTimer);
  state.serverStatusTimer = setTimeout(() => {
    el.textContent = "";
    el.className = "";
  }, SERVER_STATUS_MS);
}

function onBinary(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const opcode = bytes[0];
  if (opcode === 1 && bytes.length >= 13) {
    const channelId = state.subscriptions.get(view.getUint32(1, true));
    const channel = state.channels.get(channelId);
    if (channel) onChannelMessage(channel, bytes.subarray(13));
  } else if (opcode === 3 && bytes.length >= 13) {
    const callId = view.getUint32(5, true);
    const encodingLength = view.getUint32(9, true);
    if (13 + encodingLength > bytes.length) return;
    const call = state.pending.get(callId);
    if (!call) return;
    state.pending.delete(callId);
    call.resolve(bytes.slice(13 + encodingLength));
  }
}

// ---- services ----

// Answers carry no encoding of their own: they are read by the service's advertised type.
function callService(name, request) {
  const service = state.services.get(name);
  if (!service || !state.ws || state.ws.readyState !== WebSocket.OPEN) return Promise.reject(new Error("service " + name + " not offered"));
  const callId = state.nextCallId++;
  const encoding = service.type === "binary" ? "binary" : "json";
  const payload = request instanceof Uint8Array ? request : new TextEncoder().encode(typeof request === "string" ? request : JSON.stringify(request));
  const enc = new TextEncoder().encode(encoding);
  const frame = new Uint8Array(1 + 4 + 4 + 4 + enc.length + payload.length);
  const view = new DataView(frame.buffer);
  frame[0] = 2;
  view.setUint32(1, service.id, true);
  view.setUint32(5, callId, true);
  view.setUint32(9, enc.length, true);
  frame.set(enc, 13);
  frame.set(payload, 13 + enc.length);
  return new Promise((resolve, reject) => {
    state.pending.set(callId, {
      service,
      resolve: (bytes) => {
        if (service.type === "binary") return resolve(bytes);
        const text = new TextDecoder().decode(bytes);
        try {
          resolve(JSON.parse(text));
        } catch (e) {
          resolve(text);
        }
      },
      reject,
    });
    state.ws.send(frame);
  });
}

function onServices() {
  if (state.services.has("libraryVersion") && !$("version").dataset.asked) {
    $("version").dataset.asked = "1";
    callService("libraryVersion", "{}")
      .then((v) => ($("version").textContent = String(v)))
      .catch((e) => ($("version").textContent = "unknown (" + e.message + ")"));
  }
  if (state.services.has("topicGroups")) refreshGroups();
  if (state.services.has("pipelineSchema") && !$("graph").dataset.asked) {
    $("graph").dataset.asked = "1";
    // The device schema; a pipeline that runs only on the host shows its whole schema instead.
    callService("pipelineSchema", {})
      .then((answer) => {
        const nodes = (answer && answer.pipeline && answer.pipeline.nodes) || [];
        if (nodes.length === 0 && state.services.has("fullPipelineSchema")) return callService("fullPipelineSchema", {});
        return answer;
      })
      .then(drawGraph)
      .catch((e) => ($("graphError").textContent = e.message));
  }
  if (state.services.has("pipelineState") && !state.stateTimer) {
    pollState();
    state.stateTimer = setInterval(pollState, STATE_POLL_MS);
  }
}

function pollState() {
  callService("pipelineState", {})
    .then(showState)
    .catch((e) => showState({ error: e.message }));
}

const DEBUGGING_DISABLED = "Pipeline debugging disabled. Cannot get pipeline state.";

function showState(answer) {
  const el = $("pipelineState");
  if (answer && typeof answer === "object" && answer.error === DEBUGGING_DISABLED) {
    // Not a fault: the application did not ask for per-node state.
    el.textContent =
      "Per-node state is off. To see it, call pipeline.enablePipelineDebugging() before the pipeline starts, or run the application with ZELVIO_PIPELINE_DEBUGGING=1.";
    el.className = "hint";
    return;
  }
  if (answer && typeof answer === "object" && "error" in answer) {
    el.textContent = "Error: " + answer.error;
    el.className = "error";
    return;
  }
  el.className = "";
  const rows = [];
  for (const [id, node] of (answer && answer.nodeStates) || []) {
    const fps = node && node.mainLoopTiming && node.mainLoopTiming.fps;
    rows.push("node " + id + (fps !== undefined ? ": " + Number(fps).toFixed(1) + " fps" : ""));
  }
  el.textContent = rows.length ? rows.join("\n") : JSON.stringify(answer);
}

document.addEventListener("keydown", (event) => {
  if (event.key.length !== 1 || event.ctrlKey || event.metaKey || event.altKey) return;
  callService("keyPressed", { key: event.key }).catch(() => {});
});

// ---- channels and panels ----

function addChannel(channel) {
  if (channel.encoding !== "protobuf") return;
  try {
    state.schemas.addDescriptorSet(ZelProto.base64ToBytes(channel.schema));
  } catch (e) {
    console.warn("schema of " + channel.topic + " not readable:", e);
    return;
  }
  state.channels.set(channel.id, channel);
}

function removeChannel(id) {
  state.channels.delete(id);
  for (const [sub, channelId] of state.subscriptions) {
    if (channelId === id) state.subscriptions.delete(sub);
  }
}

function kindOf(channel) {
  const name = channel.schemaName;
  if (name.endsWith(".ImgFrame") || name.endsWith(".EncodedFrame")) return "image";
  if (name.endsWith(".ImgDetections") || name.endsWith(".SpatialImgDetections")) return "detections";
  if (name.endsWith(".ImageAnnotations")) return "annotations";
  if (name.endsWith(".PointCloudData")) return "pointcloud";
  return "other";
}

function refreshGroups() {
  const ask = state.services.has("topicGroups") ? callService("topicGroups", {}) : Promise.resolve({});
  ask
    .then((groups) => {
      state.groups = groups && typeof groups === "object" ? groups : {};
      layoutPanels();
    })
    .catch(() => layoutPanels());
}

function groupOf(topic) {
  return state.groups[topic] || topic;
}

function layoutPanels() {
  const wanted = new Map();
  for (const channel of state.channels.values()) {
    const group = groupOf(channel.topic);
    if (!wanted.has(group)) wanted.set(group, []);
    wanted.get(group).push(channel);
  }
  for (const [group, panel] of state.panels) {
    if (!wanted.has(group)) {
      for (const video of panel.videos.values()) if (video.decoder.state !== "closed") video.decoder.close();
      panel.root.remove();
      state.panels.delete(group);
    }
  }
  const subscribed = new Set(state.subscriptions.values());
  const toSubscribe = [];
  for (const [group, channels] of wanted) {
    let panel = state.panels.get(group);
    if (!panel) {
      panel = makePanel(group);
      state.panels.set(group, panel);
    }
    panel.list.textContent = "";
    for (const channel of channels) {
      const item = document.createElement("li");
      item.textContent = channel.topic + " (" + channel.schemaName + ")";
      item.dataset.topic = channel.topic;
      panel.list.appendChild(item);
      if (!subscribed.has(channel.id)) toSubscribe.push(channel.id);
    }
    panel.channels = channels;
  }
  if (toSubscribe.length && state.ws && state.ws.readyState === WebSocket.OPEN) {
    const subscriptions = toSubscribe.map((channelId) => {
      const id = state.nextSubscriptionId++;
      state.subscriptions.set(id, channelId);
      return { id, channelId };
    });
    state.ws.send(JSON.stringify({ op: "subscribe", subscriptions }));
  }
}

function makePanel(group) {
  const root = document.createElement("section");
  root.className = "panel";
  root.dataset.group = group;
  const title = document.createElement("h2");
  title.textContent = group;
  const canvas = document.createElement("canvas");
  canvas.dataset.group = group;
  canvas.width = 1;
  canvas.height = 1;
  const list = document.createElement("ul");
  root.append(title, canvas, list);
  $("panels").appendChild(root);
  return { root, canvas, list, channels: [], image: null, videos: new Map() };
}

function onChannelMessage(channel, payload) {
  let message;
  try {
    message = state.schemas.decode(channel.schemaName, payload);
  } catch (e) {
    console.warn("message of " + channel.topic + " not decodable:", e);
    return;
  }
  state.latest.set(channel.topic, { kind: kindOf(channel), message });
  const panel = state.panels.get(groupOf(channel.topic));
  if (!panel) return;
  const kind = kindOf(channel);
  if (channel.schemaName.endsWith(".EncodedFrame") && (message.profile || 0) !== EncodedProfile.JPEG) {
    // A video stream is decoded frame by frame, each frame needing the ones before it; the
    // decoder's output is drawn as it comes.
    decodeVideo(panel, channel, message);
    return;
  }
  if (kind === "image" || kind === "pointcloud") panel.pending = { kind, channel, message };
  panel.dirty = true;
  if (!state.drawScheduled) {
    state.drawScheduled = true;
    requestAnimationFrame(drawPanels);
  }
}

// Panels are drawn once per display frame, each from its newest message: a page that drew every
// message as it came would fall behind a camera that sends more than it can draw, and the server
// would then skip messages for it.
function drawPanels() {
  state.drawScheduled = false;
  for (const panel of state.panels.values()) {
    if (!panel.dirty) continue;
    const pending = panel.pending;
    panel.dirty = false;
    panel.pending = null;
    if (!pending) redraw(panel);
    else if (pending.kind === "image") setImage(panel, pending.channel, pending.message);
    else setPointCloud(panel, pending.message);
  }
}

function setImage(panel, channel, message) {
  const bytes = message.data;
  if (channel.schemaName.endsWith(".EncodedFrame") || (ZelImages.isJpeg(bytes) && (message.fb || {}).type === ZelImages.FrameType.BITSTREAM)) {
    if (!ZelImages.isJpeg(bytes)) return;
    createImageBitmap(new Blob([bytes], { type: "image/jpeg" }))
      .then((bitmap) => {
        panel.image = bitmap;
        redraw(panel);
      })
      .catch((e) => console.warn("JPEG not decodable:", e));
    return;
  }
  let rgba;
  try {
    rgba = ZelImages.frameToRgba(message);
  } catch (e) {
    console.warn("frame of " + channel.topic + " not drawable:", e);
    return;
  }
  if (!rgba) return;
  const g = ZelImages.frameGeometry(message);
  panel.image = new ImageData(rgba, g.width, g.height);
  redraw(panel);
}

// ---- encoded video ----

const EncodedProfile = { JPEG: 0, AVC: 1, HEVC: 2 };
// Frames the decoder may hold before the page skips to the next key frame rather than fall behind.
const MAX_DECODE_QUEUE = 8;

// Says beside a topic in its panel why its frames are not drawn (an empty text clears it).
function noteTopic(panel, topic, text) {
  for (const item of panel.list.children) {
    if (item.dataset.topic !== topic) continue;
    let note = item.querySelector(".note");
    if (!note) {
      note = document.createElement("span");
      note.className = "note";
      item.appendChild(note);
    }
    if (note.textContent !== text) note.textContent = text ? " (" + text + ")" : "";
  }
}

// H.264 frames go through the browser's video decoder, one per topic, which starts at an IDR
// picture with its parameter sets; frames before it, and after a decoding error, are skipped until
// the next one. H.265 frames, and H.264 where the browser has no decoder for it, are not drawn and
// the panel says so.
function decodeVideo(panel, channel, message) {
  const topic = channel.topic;
  if ((message.profile || 0) !== EncodedProfile.AVC) {
    noteTopic(panel, topic, "H.265 frames are not drawn: this page shows H.264 and JPEG frames");
    return;
  }
  if (typeof VideoDecoder === "undefined") {
    noteTopic(panel, topic, "not drawn: this browser has no video decoder for H.264");
    return;
  }
  const bytes = message.data;
  const info = ZelImages.h264Info(bytes);
  let video = panel.videos.get(topic);
  if (video && (video.failed || (info.key && info.codec && info.codec !== video.codec))) {
    if (video.decoder.state !== "closed") video.decoder.close();
    panel.videos.delete(topic);
    video = null;
  }
  if (!video) {
    if (!info.key || !info.codec) return;
    video = openVideoDecoder(panel, topic, info.codec);
    if (!video) return;
    panel.videos.set(topic, video);
  }
  if (video.decoder.state !== "configured") return;
  if (video.waitingForKey && !info.key) return;
  if (!info.key && video.decoder.decodeQueueSize > MAX_DECODE_QUEUE) {
    video.waitingForKey = true;
    return;
  }
  video.waitingForKey = false;
  try {
    video.decoder.decode(new EncodedVideoChunk({ type: info.key ? "key" : "delta", timestamp: video.next++ * 33333, data: bytes }));
  } catch (e) {
    video.failed = true;
    noteTopic(panel, topic, "H.264 frame not decodable: " + e.message);
  }
}

function openVideoDecoder(panel, topic, codec) {
  const video = { codec, next: 0, waitingForKey: false, failed: false, decoder: null };
  try {
    video.decoder = new VideoDecoder({
      output: (frame) => {
        createImageBitmap(frame)
          .then((bitmap) => {
            panel.image = bitmap;
            noteTopic(panel, topic, "");
            redraw(panel);
          })
          .catch((e) => console.warn("decoded frame of " + topic + " not drawable:", e))
          .finally(() => frame.close());
      },
      error: (e) => {
        // The decoder is closed now; the next key frame opens another.
        video.failed = true;
        noteTopic(panel, topic, "H.264 frames not decodable here: " + e.message);
      },
    });
    video.decoder.configure({ codec, optimizeForLatency: true });
  } catch (e) {
    noteTopic(panel, topic, "H.264 frames not decodable here: " + e.message);
    return null;
  }
  return video;
}

// ---- point clouds ----

const CLOUD_WIDTH = 480;
const CLOUD_HEIGHT = 360;
const CLOUD_YAW = (35 * Math.PI) / 180; // the view turns about the cloud's vertical axis...
const CLOUD_PITCH = (20 * Math.PI) / 180; // ...and looks down on it a little
const CLOUD_POINTS = 100000;
// Opaque black, and by depth from near to far: blue, green, red.
const CLOUD_BLACK = ZelImages.pack(0, 0, 0);
const CLOUD_DEPTH_COLOURS = (() => {
  const table = new Uint32Array(256);
  for (let i = 0; i < 256; i++) {
    const f = i / 255;
    table[i] = ZelImages.pack(Math.round(255 * f), Math.round(255 * (1 - Math.abs(2 * f - 1))), Math.round(255 * (1 - f)));
  }
  return table;
})();

// The points seen from above and to the side of the camera, so that depth shows as shape: turned
// about the cloud's centre, projected orthographically to fit the canvas, nearer points drawn over
// farther ones, in their own colour or by depth (blue near, red far).
function setPointCloud(panel, message) {
  const bytes = message.data;
  if (!bytes || !bytes.length) return;
  const stride = message.color ? 16 : 12;
  const count = Math.floor(bytes.length / stride);
  // The coordinates as floats: the bytes are little-endian, and a view of floats needs them
  // 4-aligned (a copy when they are not, which costs far less than reading them one by one).
  let aligned = bytes;
  if (bytes.byteOffset % 4 !== 0) {
    aligned = new Uint8Array(bytes.length);
    aligned.set(bytes);
  }
  const floats = ZelImages.LITTLE_ENDIAN ? new Float32Array(aligned.buffer, aligned.byteOffset, Math.floor(aligned.byteLength / 4)) : readFloats(aligned);
  const cx = ((message.minx || 0) + (message.maxx || 0)) / 2;
  const cy = ((message.miny || 0) + (message.maxy || 0)) / 2;
  const cz = ((message.minz || 0) + (message.maxz || 0)) / 2;
  const span = Math.max((message.maxx || 0) - (message.minx || 0), (message.maxy || 0) - (message.miny || 0), (message.maxz || 0) - (message.minz || 0), 1e-6);
  const scale = (0.8 * Math.min(CLOUD_WIDTH, CLOUD_HEIGHT)) / span;
  const cosY = Math.cos(CLOUD_YAW);
  const sinY = Math.sin(CLOUD_YAW);
  const cosP = Math.cos(CLOUD_PITCH);
  const sinP = Math.sin(CLOUD_PITCH);
  // The panel's buffers serve every cloud it draws: putImageData copies them to the canvas.
  if (!panel.cloud) {
    const rgba = new Uint8ClampedArray(CLOUD_WIDTH * CLOUD_HEIGHT * 4);
    panel.cloud = { rgba, pixels: new Uint32Array(rgba.buffer), nearest: new Float32Array(CLOUD_WIDTH * CLOUD_HEIGHT) };
  }
  const { rgba, pixels, nearest } = panel.cloud;
  const packPixel = ZelImages.pack;
  pixels.fill(CLOUD_BLACK);
  nearest.fill(Infinity);
  const zmin = message.minz || 0;
  const zrange = Math.max((message.maxz || 0) - zmin, 1e-6);
  const floatStride = stride / 4;
  // About as many points as the canvas has pixels show the cloud's shape; more only cost time.
  const step = Math.max(1, Math.ceil(count / CLOUD_POINTS));
  const halfWidth = CLOUD_WIDTH / 2 + 0.5;
  const halfHeight = CLOUD_HEIGHT / 2 + 0.5;
  for (let i = 0; i < count; i += step) {
    const at = i * floatStride;
    const z = floats[at + 2];
    if (!(z > 0)) continue;
    const x = floats[at] - cx;
    const y = floats[at + 1] - cy;
    const dz = z - cz;
    const rx = cosY * x - sinY * dz;
    const rz = sinY * x + cosY * dz;
    const ry = cosP * y - sinP * rz;
    const depth = sinP * y + cosP * rz;
    const fu = halfWidth + rx * scale;
    const fv = halfHeight + ry * scale;
    if (!(fu >= 0 && fv >= 0 && fu < CLOUD_WIDTH && fv < CLOUD_HEIGHT)) continue;
    const pixel = (fv | 0) * CLOUD_WIDTH + (fu | 0);
    if (depth >= nearest[pixel]) continue;
    nearest[pixel] = depth;
    if (message.color) {
      const b = at * 4 + 12;
      pixels[pixel] = packPixel(aligned[b], aligned[b + 1], aligned[b + 2]);
    } else {
      pixels[pixel] = CLOUD_DEPTH_COLOURS[Math.min(255, Math.max(0, ((255 * (z - zmin)) / zrange) | 0))];
    }
  }
  panel.image = new ImageData(rgba, CLOUD_WIDTH, CLOUD_HEIGHT);
  redraw(panel);
}

// The floats of little-endian bytes, on a host of the other order.
function readFloats(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const out = new Float32Array(Math.floor(bytes.byteLength / 4));
  for (let i = 0; i < out.length; i++) out[i] = view.getFloat32(4 * i, true);
  return out;
}


function redraw(panel) {
  const image = panel.image;
  if (!image) return;
  const canvas = panel.canvas;
  if (canvas.width !== image.width || canvas.height !== image.height) {
    canvas.width = image.width;
    canvas.height = image.height;
  }
  const ctx = canvas.getContext("2d", { willReadFrequently: true });
  if (image instanceof ImageData) ctx.putImageData(image, 0, 0);
  else ctx.drawImage(image, 0, 0);
  for (const channel of panel.channels) {
    const latest = state.latest.get(channel.topic);
    if (!latest) continue;
    if (latest.kind === "detections") drawDetections(ctx, canvas, latest.message);
    else if (latest.kind === "annotations") drawAnnotations(ctx, canvas, latest.message);
  }
}

function colorText(c, fallback) {
  if (!c) return fallback;
  return "rgba(" + Math.round((c.r || 0) * 255) + "," + Math.round((c.g || 0) * 255) + "," + Math.round((c.b || 0) * 255) + "," + (c.a === undefined ? 1 : c.a) + ")";
}

// Detection boxes are normalised to the frame; pixel boxes are drawn as they are.
function drawDetections(ctx, canvas, message) {
  // The canvas is shown scaled to the panel: lines and labels grow with the frame so that they stay
  // a few screen pixels wide.
  const unit = Math.max(1, Math.round(Math.max(canvas.width, canvas.height) / 320));
  ctx.lineWidth = 2 * unit;
  ctx.strokeStyle = "rgb(255,0,255)";
  ctx.fillStyle = "rgb(255,0,255)";
  ctx.font = 12 * unit + "px sans-serif";
  for (const d of message.detections || []) {
    let x0 = d.xmin || 0;
    let y0 = d.ymin || 0;
    let x1 = d.xmax || 0;
    let y1 = d.ymax || 0;
    if (x1 <= x0 && d.boundingBox && d.boundingBox.center && d.boundingBox.size) {
      const b = d.boundingBox;
      x0 = (b.center.x || 0) - (b.size.width || 0) / 2;
      x1 = (b.center.x || 0) + (b.size.width || 0) / 2;
      y0 = (b.center.y || 0) - (b.size.height || 0) / 2;
      y1 = (b.center.y || 0) + (b.size.height || 0) / 2;
    }
    const normalised = x1 <= 1.5 && y1 <= 1.5;
    const sx = normalised ? canvas.width : 1;
    const sy = normalised ? canvas.height : 1;
    // Whole pixels keep the lines crisp; the line lies inside the box.
    const left = Math.round(x0 * sx);
    const top = Math.round(y0 * sy);
    const width = Math.round((x1 - x0) * sx);
    const height = Math.round((y1 - y0) * sy);
    const inset = unit;
    ctx.strokeRect(left + inset, top + inset, Math.max(0, width - 2 * inset), Math.max(0, height - 2 * inset));
    const label = (d.labelName || String(d.label || 0)) + " " + Math.round((d.confidence || 0) * 100) + "%";
    ctx.fillText(label, left + 2 * ctx.lineWidth, top + 14 * unit);
  }
}

function point(p, canvas) {
  const normalised = p.normalized !== false && (p.x || 0) <= 1.5 && (p.y || 0) <= 1.5;
  return normalised ? [(p.x || 0) * canvas.width, (p.y || 0) * canvas.height] : [p.x || 0, p.y || 0];
}

function drawAnnotations(ctx, canvas, message) {
  for (const a of message.annotations || []) {
    for (const c of a.circles || []) {
      const [x, y] = point(c.position || {}, canvas);
      ctx.beginPath();
      ctx.lineWidth = c.thickness || 1;
      ctx.strokeStyle = colorText(c.outlineColor, "yellow");
      ctx.arc(x, y, (c.diameter || 0) / 2, 0, 2 * Math.PI);
      ctx.stroke();
    }
    for (const p of a.points || []) {
      const pts = (p.points || []).map((q) => point(q, canvas));
      ctx.lineWidth = p.thickness || 1;
      ctx.strokeStyle = colorText(p.outlineColor, "yellow");
      ctx.fillStyle = colorText(p.outlineColor, "yellow");
      if (p.type === 1 || !p.type) {
        for (const [x, y] of pts) ctx.fillRect(x - 1, y - 1, 3, 3);
      } else if (p.type === 4) {
        ctx.beginPath();
        for (let i = 0; i + 1 < pts.length; i += 2) {
          ctx.moveTo(pts[i][0], pts[i][1]);
          ctx.lineTo(pts[i + 1][0], pts[i + 1][1]);
        }
        ctx.stroke();
      } else if (pts.length) {
        ctx.beginPath();
        ctx.moveTo(pts[0][0], pts[0][1]);
        for (const [x, y] of pts.slice(1)) ctx.lineTo(x, y);
        if (p.type === 2) ctx.closePath();
        ctx.stroke();
      }
    }
    for (const t of a.texts || []) {
      const [x, y] = point(t.position || {}, canvas);
      ctx.font = Math.round(t.fontSize || 12) + "px sans-serif";
      ctx.fillStyle = colorText(t.textColor, "white");
      ctx.fillText(t.text || "", x, y);
    }
  }
}

// ---- pipeline graph ----

function drawGraph(answer) {
  const svg = $("graph");
  svg.textContent = "";
  const pipeline = (answer && answer.pipeline) || {};
  const nodes = new Map();
  for (const [id, info] of pipeline.nodes || []) nodes.set(id, { id, name: (info && (info.alias || info.name)) || String(id) });
  const links = (pipeline.connections || []).filter((c) => nodes.has(c.node1Id) && nodes.has(c.node2Id));
  // Layers by the longest path from a node without inputs.
  const depth = new Map([...nodes.keys()].map((id) => [id, 0]));
  for (let round = 0; round < nodes.size; round++) {
    let changed = false;
    for (const c of links) {
      if (depth.get(c.node2Id) < depth.get(c.node1Id) + 1 && depth.get(c.node1Id) + 1 < nodes.size) {
        depth.set(c.node2Id, depth.get(c.node1Id) + 1);
        changed = true;
      }
    }
    if (!changed) break;
  }
  const perLayer = new Map();
  const place = new Map();
  for (const [id, node] of nodes) {
    const layer = depth.get(id);
    const row = perLayer.get(layer) || 0;
    perLayer.set(layer, row + 1);
    place.set(id, { x: 20 + layer * 200, y: 20 + row * 70, node });
  }
  const ns = "http://www.w3.org/2000/svg";
  let width = 200;
  let height = 100;
  for (const c of links) {
    const a = place.get(c.node1Id);
    const b = place.get(c.node2Id);
    const line = document.createElementNS(ns, "line");
    line.setAttribute("x1", a.x + 160);
    line.setAttribute("y1", a.y + 20);
    line.setAttribute("x2", b.x);
    line.setAttribute("y2", b.y + 20);
    line.setAttribute("class", "link");
    const title = document.createElementNS(ns, "title");
    title.textContent = c.node1Output + " → " + c.node2Input;
    line.appendChild(title);
    svg.appendChild(line);
  }
  for (const { x, y, node } of place.values()) {
    const g = document.createElementNS(ns, "g");
    g.setAttribute("class", "node");
    g.dataset.nodeId = node.id;
    const rect = document.createElementNS(ns, "rect");
    rect.setAttribute("x", x);
    rect.setAttribute("y", y);
    rect.setAttribute("width", 160);
    rect.setAttribute("height", 40);
    rect.setAttribute("rx", 6);
    const text = document.createElementNS(ns, "text");
    text.setAttribute("x", x + 80);
    text.setAttribute("y", y + 25);
    text.setAttribute("text-anchor", "middle");
    text.textContent = node.name + " (" + node.id + ")";
    g.append(rect, text);
    svg.appendChild(g);
    width = Math.max(width, x + 180);
    height = Math.max(height, y + 60);
  }
  svg.setAttribute("width", width);
  svg.setAttribute("height", height);
}

window.addEventListener("load", connect);
