// Independent MCAP reader and writer for the record tests, on npm @mcap/core, @mcap/support (LZ4),
// @mcap/nodejs and protobufjs (installed by scripts/setup.sh under node/ beside this script).
//
//   node mcap_check.js read <file.mcap>
//       reads the file twice, with McapIndexedReader (summary and indexes) and with McapStreamReader
//       (every record in order, chunk CRCs checked), decodes every message with protobufjs from the
//       file's own schema and prints one JSON object (bytes fields shown as their length).
//   node mcap_check.js partial <file.mcap>
//       reads a file that may end anywhere (a recording whose writer was killed) with
//       McapStreamReader, chunk CRCs checked, and decodes every message from the file's own schema;
//       prints {done, messages: [{logTime, sequenceNum}]}: each message's log time (nanoseconds, as a
//       string) and the decoded message's sequence number; done says whether the file was finished.
//   node mcap_check.js write <out.mcap> <spec.json>
//       writes a file with McapWriter from spec {chunked, compression ("lz4" or ""), schemaFile,
//       schemaName, messageEncoding, messages: [protobuf JSON objects]}; LZ4 frames come from the
//       lz4 command line tool.
//   node mcap_check.js extract <file.mcap> <folder>
//       reads the file with McapStreamReader, chunk CRCs checked, and writes each message's bytes
//       unchanged to <folder>/<n>.bin (n from 0, in file order) and the data of the schema of its
//       channel to <folder>/<n>.fds, so that other tools decode the messages from the file's own
//       schema; prints {done, messages: [{schema, topic}]}.
//   node mcap_check.js head <in.mcap> <out.mcap> <count>
//       copies the first <count> messages of a file (McapStreamReader, chunk CRCs checked), with its
//       schemas and channels and each message's bytes unchanged, into a new chunked file (McapWriter);
//       a count of 0 gives a finished file of the schemas and channels without a message.
"use strict";
const fs = require("fs");
const path = require("path");
const { execFileSync } = require("child_process");
const { McapIndexedReader, McapStreamReader, McapWriter } = require("@mcap/core");
const { loadDecompressHandlers } = require("@mcap/support");
const { FileHandleReadable, FileHandleWritable } = require("@mcap/nodejs");
const protobuf = require("protobufjs");
const descriptor = require("protobufjs/ext/descriptor");

function shrink(value) {
  if (ArrayBuffer.isView(value)) return { byteLength: value.byteLength };
  if (typeof value === "bigint") return value.toString();
  if (Array.isArray(value)) return value.map(shrink);
  if (value && typeof value === "object") {
    const out = {};
    for (const [k, v] of Object.entries(value)) out[k] = shrink(v);
    return out;
  }
  return value;
}

function schemaInfo(schema) {
  const set = descriptor.FileDescriptorSet.decode(schema.data);
  const files = set.file.map((f) => f.name);
  // Every file after the files it imports.
  const seen = new Set();
  let dependenciesFirst = true;
  for (const f of set.file) {
    for (const d of f.dependency || []) if (!seen.has(d)) dependenciesFirst = false;
    seen.add(f.name);
  }
  const type = protobuf.Root.fromDescriptor(set).resolveAll().lookupType(schema.name);
  return { files, dependenciesFirst, type };
}

function decoded(type, data) {
  const message = type.decode(data);
  return shrink(type.toObject(message, { longs: String, enums: Number, defaults: false }));
}

async function read(file) {
  const handlers = await loadDecompressHandlers();
  const result = {};

  const handle = await fs.promises.open(file, "r");
  try {
    const reader = await McapIndexedReader.Initialize({ readable: new FileHandleReadable(handle), decompressHandlers: handlers });
    result.header = { profile: reader.header.profile, library: reader.header.library };
    result.statistics = reader.statistics ? shrink({
      messageCount: reader.statistics.messageCount, schemaCount: reader.statistics.schemaCount,
      channelCount: reader.statistics.channelCount, chunkCount: reader.statistics.chunkCount,
      channelMessageCounts: Object.fromEntries(reader.statistics.channelMessageCounts),
    }) : null;
    result.chunks = reader.chunkIndexes.map((c) => shrink({
      compression: c.compression, compressedSize: c.compressedSize, uncompressedSize: c.uncompressedSize,
    }));
    result.summaryOffsets = [...reader.summaryOffsetsByOpcode.keys()].sort((a, b) => a - b);
    const schemas = {};
    result.schemas = [];
    for (const [id, schema] of reader.schemasById) {
      const info = schemaInfo(schema);
      schemas[id] = info;
      result.schemas.push({ id, name: schema.name, encoding: schema.encoding, files: info.files, dependenciesFirst: info.dependenciesFirst });
    }
    result.channels = [...reader.channelsById.values()].map((c) => ({
      id: c.id, schemaId: c.schemaId, topic: c.topic, messageEncoding: c.messageEncoding, metadata: Object.fromEntries(c.metadata),
    }));
    result.messages = [];
    for await (const m of reader.readMessages({ validateCrcs: true })) {
      const schemaId = reader.channelsById.get(m.channelId).schemaId;
      result.messages.push({
        channelId: m.channelId, sequence: m.sequence, logTime: m.logTime.toString(), publishTime: m.publishTime.toString(),
        size: m.data.byteLength, decoded: decoded(schemas[schemaId].type, m.data),
      });
    }
  } finally {
    await handle.close();
  }

  // The whole file as a stream, every record in order, chunk CRCs checked.
  const stream = new McapStreamReader({ decompressHandlers: handlers, validateCrcs: true });
  stream.append(fs.readFileSync(file));
  const opcodes = [];
  let streamMessages = 0;
  let firstMessageAt = -1;
  let schemaAt = -1;
  let channelAt = -1;
  for (let record; (record = stream.nextRecord()); ) {
    opcodes.push(record.type);
    if (record.type === "Schema" && schemaAt < 0) schemaAt = opcodes.length - 1;
    if (record.type === "Channel" && channelAt < 0) channelAt = opcodes.length - 1;
    if (record.type === "Message") {
      if (firstMessageAt < 0) firstMessageAt = opcodes.length - 1;
      streamMessages += 1;
    }
  }
  result.stream = {
    done: stream.done(), messages: streamMessages,
    schemaBeforeMessages: schemaAt >= 0 && (firstMessageAt < 0 || schemaAt < firstMessageAt),
    channelBeforeMessages: channelAt >= 0 && (firstMessageAt < 0 || channelAt < firstMessageAt),
    last: opcodes.slice(-1)[0],
  };
  process.stdout.write(JSON.stringify(result));
}

async function partial(file) {
  const handlers = await loadDecompressHandlers();
  const stream = new McapStreamReader({ decompressHandlers: handlers, validateCrcs: true });
  stream.append(fs.readFileSync(file));
  const types = new Map();
  const channels = new Map();
  const messages = [];
  for (let record; (record = stream.nextRecord()); ) {
    if (record.type === "Schema") types.set(record.id, schemaInfo(record).type);
    if (record.type === "Channel") channels.set(record.id, record.schemaId);
    if (record.type === "Message") {
      const message = decoded(types.get(channels.get(record.channelId)), record.data);
      messages.push({ logTime: record.logTime.toString(), sequenceNum: message.sequenceNum || "0" });
    }
  }
  process.stdout.write(JSON.stringify({ done: stream.done(), messages }));
}

async function extract(file, folder) {
  const handlers = await loadDecompressHandlers();
  const stream = new McapStreamReader({ decompressHandlers: handlers, validateCrcs: true });
  stream.append(fs.readFileSync(file));
  const schemas = new Map();
  const channels = new Map();
  const messages = [];
  for (let record; (record = stream.nextRecord()); ) {
    if (record.type === "Schema") schemas.set(record.id, record);
    if (record.type === "Channel") channels.set(record.id, record);
    if (record.type === "Message") {
      const channel = channels.get(record.channelId);
      const schema = schemas.get(channel.schemaId);
      const n = messages.length;
      fs.writeFileSync(path.join(folder, `${n}.bin`), record.data);
      fs.writeFileSync(path.join(folder, `${n}.fds`), schema.data);
      messages.push({ schema: schema.name, topic: channel.topic });
    }
  }
  process.stdout.write(JSON.stringify({ done: stream.done(), messages }));
}

async function write(out, specFile) {
  const spec = JSON.parse(fs.readFileSync(specFile, "utf8"));
  const schemaData = fs.readFileSync(spec.schemaFile);
  const type = schemaInfo({ name: spec.schemaName, data: schemaData }).type;
  const compressChunk = spec.compression === "lz4"
    ? (data) => ({ compression: "lz4", compressedData: execFileSync("lz4", ["-c", "-q"], { input: Buffer.from(data) }) })
    : undefined;
  const handle = await fs.promises.open(out, "w");
  try {
    const writer = new McapWriter({
      writable: new FileHandleWritable(handle), useChunks: spec.chunked, compressChunk,
      chunkSize: spec.chunkSize || 1024 * 1024, startChannelId: 1,
    });
    await writer.start({ profile: "protobuf", library: "mcap-check" });
    const schemaId = await writer.registerSchema({ name: spec.schemaName, encoding: "protobuf", data: schemaData });
    const channelId = await writer.registerChannel({
      schemaId, topic: "video", messageEncoding: spec.messageEncoding || "protobuf", metadata: new Map(),
    });
    let sequence = 0;
    for (const object of spec.messages) {
      const data = type.encode(type.fromObject(object)).finish();
      const time = BigInt(1000 + sequence);
      await writer.addMessage({ channelId, sequence, logTime: time, publishTime: time, data });
      sequence += 1;
    }
    await writer.end();
  } finally {
    await handle.close();
  }
}

async function head(file, out, count) {
  const handlers = await loadDecompressHandlers();
  const stream = new McapStreamReader({ decompressHandlers: handlers, validateCrcs: true });
  stream.append(fs.readFileSync(file));
  const handle = await fs.promises.open(out, "w");
  try {
    const writer = new McapWriter({ writable: new FileHandleWritable(handle), useChunks: true });
    let header;
    const schemaIds = new Map();
    const channelIds = new Map();
    let left = Number(count);
    // Schemas and channels are copied up to the message past the count: a count of 0 copies a file
    // that holds them and no message.
    for (let record; (record = stream.nextRecord()); ) {
      if (record.type === "Header") {
        header = record;
        await writer.start({ profile: record.profile, library: record.library });
      } else if (record.type === "Schema") {
        schemaIds.set(record.id, await writer.registerSchema({ name: record.name, encoding: record.encoding, data: record.data }));
      } else if (record.type === "Channel") {
        channelIds.set(record.id, await writer.registerChannel({
          schemaId: schemaIds.get(record.schemaId), topic: record.topic, messageEncoding: record.messageEncoding, metadata: record.metadata,
        }));
      } else if (record.type === "Message") {
        if (left === 0) break;
        await writer.addMessage({ ...record, channelId: channelIds.get(record.channelId) });
        left -= 1;
      }
    }
    if (!header) throw new Error(`${file} has no header`);
    await writer.end();
  } finally {
    await handle.close();
  }
}

const [command, ...args] = process.argv.slice(2);
const run = { read, partial, extract, write, head }[command];
if (!run) {
  process.stderr.write(`unknown command ${command}\n`);
  process.exit(2);
}
run(...args).catch((e) => {
  process.stderr.write(String(e && e.stack ? e.stack : e) + "\n");
  process.exit(1);
});
