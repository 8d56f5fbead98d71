// Test client of the visualizer server: node client.js URL MODE SETTINGS_JSON
// MODE "protocol": speaks through the protocol package's client class (over npm ws);
// MODE "raw": npm ws alone. Every event is printed as one JSON line; commands arrive as JSON
// lines on standard input ({"do": ...}). Binary data is shown as hex.
"use strict";
const crypto = require("crypto");
const fs = require("fs");
const readline = require("readline");
const WebSocket = require("ws");
const { FoxgloveClient } = require("@foxglove/ws-protocol");

const [url, mode, settingsText] = process.argv.slice(2);
const settings = JSON.parse(settingsText || "{}");

function emit(event) {
  process.stdout.write(JSON.stringify(event) + "\n");
}

function hex(data) {
  const bytes = data instanceof ArrayBuffer ? new Uint8Array(data) : new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  return Buffer.from(bytes).toString("hex");
}

const wsOptions = { perMessageDeflate: settings.perMessageDeflate ?? false };
if (settings.ca) wsOptions.ca = fs.readFileSync(settings.ca);
const protocols = settings.protocols ?? [FoxgloveClient.SUPPORTED_SUBPROTOCOL];
const ws = new WebSocket(url, protocols, wsOptions);

ws.on("unexpected-response", (req, res) => {
  emit({ event: "unexpected-response", status: res.statusCode, server: res.headers["server"] ?? null });
  res.resume();
  process.exit(0);
});
ws.on("upgrade", (res) => {
  emit({ event: "upgrade", server: res.headers["server"] ?? null, extensions: res.headers["sec-websocket-extensions"] ?? null });
});
ws.on("error", (err) => emit({ event: "error", message: String(err && err.message) }));

let client = null;
let received = 0;
let receivedBytes = 0;
if (mode === "protocol") {
  client = new FoxgloveClient({ ws });
  client.on("open", () => emit({ event: "open", protocol: ws.protocol }));
  client.on("serverInfo", (info) => emit({ event: "serverInfo", info }));
  client.on("status", (status) => emit({ event: "status", status }));
  client.on("removeStatus", (msg) => emit({ event: "removeStatus", statusIds: msg.statusIds }));
  client.on("advertise", (channels) => emit({ event: "advertise", channels }));
  client.on("unadvertise", (channelIds) => emit({ event: "unadvertise", channelIds }));
  client.on("advertiseServices", (services) => emit({ event: "advertiseServices", services }));
  client.on("unadvertiseServices", (serviceIds) => emit({ event: "unadvertiseServices", serviceIds }));
  client.on("message", (msg) => {
    received += 1;
    receivedBytes += msg.data.byteLength;
    if (settings.digestMessages) {
      const bytes = new Uint8Array(msg.data.buffer, msg.data.byteOffset, msg.data.byteLength);
      const sha256 = crypto.createHash("sha256").update(bytes).digest("hex");
      emit({ event: "message", subscriptionId: msg.subscriptionId, timestamp: msg.timestamp.toString(), bytes: msg.data.byteLength, sha256 });
    } else if (settings.briefMessages) {
      emit({ event: "message", subscriptionId: msg.subscriptionId, bytes: msg.data.byteLength });
    } else if (!settings.quietMessages) {
      emit({ event: "message", subscriptionId: msg.subscriptionId, timestamp: msg.timestamp.toString(), hex: hex(msg.data) });
    }
  });
  client.on("time", (t) => emit({ event: "time", timestamp: t.timestamp.toString() }));
  client.on("parameterValues", (msg) => emit({ event: "parameterValues", parameters: msg.parameters, id: msg.id ?? null }));
  client.on("serviceCallResponse", (r) =>
    emit({ event: "serviceCallResponse", serviceId: r.serviceId, callId: r.callId, encoding: r.encoding, hex: hex(r.data) }),
  );
  client.on("serviceCallFailure", (f) => emit({ event: "serviceCallFailure", serviceId: f.serviceId, callId: f.callId, message: f.message }));
  client.on("connectionGraphUpdate", (u) => emit({ event: "connectionGraphUpdate", update: u }));
  client.on("fetchAssetResponse", (r) =>
    emit({
      event: "fetchAssetResponse",
      requestId: r.requestId,
      status: r.status,
      error: r.status === 1 ? r.error : null,
      hex: r.status === 0 ? hex(r.data) : null,
    }),
  );
  client.on("close", (e) => emit({ event: "close", code: e.code, reason: e.reason }));
} else {
  ws.on("open", () => emit({ event: "open", protocol: ws.protocol, extensions: ws.extensions }));
  ws.on("message", (data, isBinary) => {
    if (isBinary) emit({ event: "binary", hex: hex(data) });
    else emit({ event: "text", text: data.toString("utf8") });
  });
  ws.on("close", (code, reason) => emit({ event: "close", code, reason: reason.toString() }));
}

function runCommand(cmd) {
  switch (cmd.do) {
    case "subscribe":
      emit({ event: "subscribed", channelId: cmd.channelId, subscriptionId: client.subscribe(cmd.channelId) });
      break;
    case "unsubscribe":
      client.unsubscribe(cmd.subscriptionId);
      break;
    case "advertise":
      emit({ event: "advertised", channelId: client.advertise(cmd.channel) });
      break;
    case "unadvertise":
      client.unadvertise(cmd.channelId);
      break;
    case "publish":
      client.sendMessage(cmd.channelId, Buffer.from(cmd.hex, "hex"));
      break;
    case "callService":
      {
        const bytes = Buffer.from(cmd.hex, "hex");
        const data = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
        client.sendServiceCallRequest({ serviceId: cmd.serviceId, callId: cmd.callId, encoding: cmd.encoding, data });
      }
      break;
    case "getParameters":
      client.getParameters(cmd.names, cmd.id);
      break;
    case "setParameters":
      client.setParameters(cmd.parameters, cmd.id);
      break;
    case "subscribeParameterUpdates":
      client.subscribeParameterUpdates(cmd.names);
      break;
    case "unsubscribeParameterUpdates":
      client.unsubscribeParameterUpdates(cmd.names);
      break;
    case "subscribeConnectionGraph":
      client.subscribeConnectionGraph();
      break;
    case "unsubscribeConnectionGraph":
      client.unsubscribeConnectionGraph();
      break;
    case "fetchAsset":
      client.fetchAsset(cmd.uri, cmd.requestId);
      break;
    case "sendText":
      ws.send(cmd.text);
      break;
    case "sendBinary":
      ws.send(Buffer.from(cmd.hex, "hex"));
      break;
    case "pause":
      ws._socket.pause();
      emit({ event: "paused" });
      break;
    case "resume":
      ws._socket.resume();
      emit({ event: "resumed" });
      break;
    case "count":
      emit({ event: "count", messages: received, bytes: receivedBytes });
      break;
    case "close":
      ws.close();
      break;
    case "exit":
      process.exit(0);
      break;
    default:
      emit({ event: "error", message: "unknown command " + cmd.do });
  }
}

const input = readline.createInterface({ input: process.stdin });
input.on("line", (line) => {
  if (!line.trim()) return;
  try {
    runCommand(JSON.parse(line));
  } catch (err) {
    emit({ event: "error", message: String(err && err.message) });
  }
});
input.on("close", () => process.exit(0));
