// A small protobuf wire reader driven by the schemas the server advertises: each channel carries a
// serialized FileDescriptorSet, which is read here with a fixed table of descriptor fields and then
// used to decode the channel's messages into plain objects.
"use strict";

class WireReader {
  constructor(bytes) {
    this.bytes = bytes;
    this.pos = 0;
    this.view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  }
  done() {
    return this.pos >= this.bytes.length;
  }
  // A varint as two 32-bit halves, so that 64-bit values survive.
  varint() {
    let lo = 0;
    let hi = 0;
    let shift = 0;
    for (let i = 0; i < 10; i++) {
      if (this.pos >= this.bytes.length) throw new Error("truncated varint");
      const b = this.bytes[this.pos++];
      if (shift < 28) lo |= (b & 0x7f) << shift;
      else if (shift === 28) {
        lo |= (b & 0x0f) << 28;
        hi |= (b & 0x7f) >>> 4;
      } else hi |= (b & 0x7f) << (shift - 32);
      shift += 7;
      if ((b & 0x80) === 0) return { lo: lo >>> 0, hi: hi >>> 0 };
    }
    throw new Error("varint too long");
  }
  uint() {
    const v = this.varint();
    return v.hi * 4294967296 + v.lo;
  }
  need(n) {
    if (n < 0 || this.pos + n > this.bytes.length) throw new Error("truncated field");
  }
  fixed32() {
    this.need(4);
    const v = this.view.getUint32(this.pos, true);
    this.pos += 4;
    return v;
  }
  fixed64() {
    this.need(8);
    const lo = this.view.getUint32(this.pos, true);
    const hi = this.view.getUint32(this.pos + 4, true);
    this.pos += 8;
    return { lo, hi };
  }
  lengthDelimited() {
    const n = this.uint();
    this.need(n);
    const out = this.bytes.subarray(this.pos, this.pos + n);
    this.pos += n;
    return out;
  }
  skip(wireType) {
    if (wireType === 0) this.varint();
    else if (wireType === 1) this.fixed64();
    else if (wireType === 2) this.lengthDelimited();
    else if (wireType === 5) this.fixed32();
    else throw new Error("unsupported wire type " + wireType);
  }
}

const textDecoder = new TextDecoder();

function signed64(v) {
  return v.hi >= 0x80000000 ? (v.hi - 4294967296) * 4294967296 + v.lo : v.hi * 4294967296 + v.lo;
}

// Reads raw fields into {number: [values]}; values are {wire, v} pairs.
function readFields(bytes) {
  const r = new WireReader(bytes);
  const fields = new Map();
  while (!r.done()) {
    const key = r.uint();
    const number = Math.floor(key / 8);
    const wire = key & 7;
    let v;
    if (wire === 0) v = r.varint();
    else if (wire === 1) v = r.fixed64();
    else if (wire === 2) v = r.lengthDelimited();
    else if (wire === 5) v = r.fixed32();
    else throw new Error("unsupported wire type " + wire);
    if (!fields.has(number)) fields.set(number, []);
    fields.get(number).push({ wire, v });
  }
  return fields;
}

function strings(fields, n) {
  return (fields.get(n) || []).map((f) => textDecoder.decode(f.v));
}
function firstString(fields, n) {
  const all = strings(fields, n);
  return all.length ? all[all.length - 1] : "";
}
function firstUint(fields, n) {
  const all = fields.get(n) || [];
  return all.length ? all[all.length - 1].v.lo : 0;
}

// Field types of the descriptor format.
const T = { DOUBLE: 1, FLOAT: 2, INT64: 3, UINT64: 4, INT32: 5, FIXED64: 6, FIXED32: 7, BOOL: 8, STRING: 9, GROUP: 10, MESSAGE: 11, BYTES: 12, UINT32: 13, ENUM: 14, SFIXED32: 15, SFIXED64: 16, SINT32: 17, SINT64: 18 };

class SchemaSet {
  constructor() {
    this.messages = new Map(); // full name -> {fields: Map(number -> field)}
    this.enums = new Map(); // full name -> Map(number -> name)
  }

  // Adds every message and enum of a serialized FileDescriptorSet.
  addDescriptorSet(bytes) {
    for (const file of readFields(bytes).get(1) || []) {
      const f = readFields(file.v);
      const pkg = firstString(f, 2);
      const prefix = pkg ? "." + pkg : "";
      for (const m of f.get(4) || []) this.addMessage(prefix, m.v);
      for (const e of f.get(5) || []) this.addEnum(prefix, e.v);
    }
  }
  addMessage(prefix, bytes) {
    const d = readFields(bytes);
    const name = prefix + "." + firstString(d, 1);
    const fields = new Map();
    for (const fd of d.get(2) || []) {
      const ff = readFields(fd.v);
      fields.set(firstUint(ff, 3), { name: firstString(ff, 1), label: firstUint(ff, 4), type: firstUint(ff, 5), typeName: firstString(ff, 6) });
    }
    this.messages.set(name, { fields });
    for (const nested of d.get(3) || []) this.addMessage(name, nested.v);
    for (const e of d.get(4) || []) this.addEnum(name, e.v);
  }
  addEnum(prefix, bytes) {
    const d = readFields(bytes);
    const values = new Map();
    for (const v of d.get(2) || []) {
      const vf = readFields(v.v);
      values.set(firstUint(vf, 2), firstString(vf, 1));
    }
    this.enums.set(prefix + "." + firstString(d, 1), values);
  }

  // Decodes one message of the given full name ("zel.proto.x.Y" or ".zel.proto.x.Y").
  decode(typeName, bytes) {
    const name = typeName.startsWith(".") ? typeName : "." + typeName;
    const type = this.messages.get(name);
    if (!type) throw new Error("unknown message type " + typeName);
    const out = {};
    for (const [, field] of type.fields) {
      if (field.label === 3) out[field.name] = [];
    }
    const r = new WireReader(bytes);
    while (!r.done()) {
      const key = r.uint();
      const number = Math.floor(key / 8);
      const wire = key & 7;
      const field = type.fields.get(number);
      if (!field) {
        r.skip(wire);
        continue;
      }
      const repeated = field.label === 3;
      if (repeated && wire === 2 && field.type !== T.STRING && field.type !== T.BYTES && field.type !== T.MESSAGE) {
        // Packed scalars.
        const inner = new WireReader(r.lengthDelimited());
        while (!inner.done()) out[field.name].push(this.scalar(field, inner));
        continue;
      }
      const value = field.type === T.MESSAGE ? this.decode(field.typeName, r.lengthDelimited()) : this.scalar(field, r);
      if (repeated) out[field.name].push(value);
      else out[field.name] = value;
    }
    return out;
  }
  scalar(field, r) {
    switch (field.type) {
      case T.DOUBLE: {
        r.need(8);
        const v = r.view.getFloat64(r.pos, true);
        r.pos += 8;
        return v;
      }
      case T.FLOAT: {
        r.need(4);
        const v = r.view.getFloat32(r.pos, true);
        r.pos += 4;
        return v;
      }
      case T.INT64:
      case T.UINT64:
        return field.type === T.INT64 ? signed64(r.varint()) : r.uint();
      case T.INT32:
        return r.varint().lo | 0;
      case T.UINT32:
        return r.varint().lo;
      case T.SINT32:
      case T.SINT64: {
        const v = r.uint();
        return v % 2 === 0 ? v / 2 : -(v + 1) / 2;
      }
      case T.BOOL:
        return r.varint().lo !== 0;
      case T.ENUM:
        return r.varint().lo | 0;
      case T.FIXED32:
        return r.fixed32();
      case T.SFIXED32:
        return r.fixed32() | 0;
      case T.FIXED64: {
        const v = r.fixed64();
        return v.hi * 4294967296 + v.lo;
      }
      case T.SFIXED64:
        return signed64(r.fixed64());
      case T.STRING:
        return textDecoder.decode(r.lengthDelimited());
      case T.BYTES:
        return r.lengthDelimited();
      default:
        throw new Error("unsupported field type " + field.type);
    }
  }
}

function base64ToBytes(text) {
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

window.ZelProto = { SchemaSet, base64ToBytes };
