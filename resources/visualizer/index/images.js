// Turns decoded image-frame messages into RGBA pixels for a canvas, one converter per frame type.
"use strict";

const FrameType = { RGB888p: 7, BGR888p: 8, RGB888i: 9, BGR888i: 10, RAW16: 14, RAW8: 18, NV12: 22, BITSTREAM: 24, GRAY8: 30, YUV400p: 4 };

function clamp8(v) {
  return v < 0 ? 0 : v > 255 ? 255 : Math.round(v);
}

// A jet-like colour map for 16-bit depth: blue near, red far, black where there is no value.
function jet(t) {
  const r = clamp8(255 * Math.min(Math.max(1.5 - Math.abs(4 * t - 3), 0), 1));
  const g = clamp8(255 * Math.min(Math.max(1.5 - Math.abs(4 * t - 2), 0), 1));
  const b = clamp8(255 * Math.min(Math.max(1.5 - Math.abs(4 * t - 1), 0), 1));
  return [r, g, b];
}

function frameGeometry(frame) {
  const fb = frame.fb || {};
  const width = fb.width || 0;
  const height = fb.height || 0;
  const type = fb.type || 0;
  // Without a stride the rows are packed.
  const bytesPerPixel = type === FrameType.BGR888i || type === FrameType.RGB888i ? 3 : type === FrameType.RAW16 ? 2 : 1;
  return { type, width, height, stride: fb.stride || width * bytesPerPixel, p1: fb.p1Offset || 0, p2: fb.p2Offset || 0, p3: fb.p3Offset || 0 };
}

function requireBytes(data, needed) {
  if (!data || data.length < needed) throw new Error("frame data shorter than its size says");
}

// One opaque pixel as the 32-bit word a canvas reads as R, G, B, A bytes on this machine.
const LITTLE_ENDIAN = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;
function pack(r, g, b) {
  return LITTLE_ENDIAN ? (0xff000000 | (b << 16) | (g << 8) | r) >>> 0 : ((r << 24) | (g << 16) | (b << 8) | 0xff) >>> 0;
}

// The jet colours of 1024 steps from near to far, each a packed RGBA pixel (see pack).
const JET_STEPS = 1024;
const JET_TABLE = (() => {
  const table = new Uint32Array(JET_STEPS);
  for (let i = 0; i < JET_STEPS; i++) {
    const [r, g, b] = jet(i / (JET_STEPS - 1));
    table[i] = pack(r, g, b);
  }
  return table;
})();

// RGBA bytes of a frame, or null for a type this page does not draw. The pixels are written as
// whole words: the page converts every frame it draws, and a page busy drawing reads its socket late.
function frameToRgba(frame) {
  const g = frameGeometry(frame);
  const src = frame.data || new Uint8Array(0);
  const { width: w, height: h, stride: s } = g;
  const out = new Uint8ClampedArray(w * h * 4);
  const pixels = new Uint32Array(out.buffer);
  switch (g.type) {
    case FrameType.BGR888i:
    case FrameType.RGB888i: {
      requireBytes(src, g.p1 + s * (h - 1) + w * 3);
      const [red, blue] = g.type === FrameType.BGR888i ? [2, 0] : [0, 2];
      for (let y = 0; y < h; y++) {
        let p = g.p1 + y * s;
        let o = y * w;
        for (let x = 0; x < w; x++, p += 3) pixels[o++] = pack(src[p + red], src[p + 1], src[p + blue]);
      }
      return out;
    }
    case FrameType.RGB888p:
    case FrameType.BGR888p: {
      const plane = s * h;
      const offsets = [g.p1, g.p2 || g.p1 + plane, g.p3 || g.p1 + 2 * plane];
      requireBytes(src, offsets[2] + plane);
      const [first, , third] = g.type === FrameType.RGB888p ? [0, 1, 2] : [2, 1, 0];
      for (let y = 0; y < h; y++) {
        for (let x = 0; x < w; x++) {
          const p = y * s + x;
          pixels[y * w + x] = pack(src[offsets[first] + p], src[offsets[1] + p], src[offsets[third] + p]);
        }
      }
      return out;
    }
    case FrameType.NV12: {
      const uv = g.p2 || g.p1 + s * h;
      requireBytes(src, uv + s * (h / 2 - 1) + w);
      // Video-range BT.601, as the library's own conversion writes it.
      for (let y = 0; y < h; y++) {
        for (let x = 0; x < w; x++) {
          const Y = Math.max(src[g.p1 + y * s + x] - 16, 0) * 1.164;
          const c = uv + (y >> 1) * s + (x & ~1);
          const U = src[c] - 128;
          const V = src[c + 1] - 128;
          pixels[y * w + x] = pack(clamp8(Y + 1.596 * V), clamp8(Y - 0.391 * U - 0.813 * V), clamp8(Y + 2.018 * U));
        }
      }
      return out;
    }
    case FrameType.GRAY8:
    case FrameType.RAW8:
    case FrameType.YUV400p: {
      requireBytes(src, g.p1 + s * (h - 1) + w);
      for (let y = 0; y < h; y++) {
        let p = g.p1 + y * s;
        let o = y * w;
        for (let x = 0; x < w; x++) {
          const v = src[p++];
          pixels[o++] = pack(v, v, v);
        }
      }
      return out;
    }
    case FrameType.RAW16: {
      requireBytes(src, g.p1 + s * (h - 1) + w * 2);
      const view = new DataView(src.buffer, src.byteOffset, src.byteLength);
      const values = new Uint16Array(w * h);
      let lo = 65535;
      let hi = 0;
      for (let y = 0; y < h; y++) {
        let p = g.p1 + y * s;
        let o = y * w;
        for (let x = 0; x < w; x++, p += 2) {
          const v = view.getUint16(p, true);
          values[o++] = v;
          if (v > 0) {
            if (v < lo) lo = v;
            if (v > hi) hi = v;
          }
        }
      }
      const scale = (JET_STEPS - 1) / (hi > lo ? hi - lo : 1);
      const black = pack(0, 0, 0);
      for (let i = 0; i < values.length; i++) {
        const v = values[i];
        pixels[i] = v === 0 ? black : JET_TABLE[((v - lo) * scale) | 0];
      }
      return out;
    }
    default:
      return null;
  }
}

function isJpeg(bytes) {
  return bytes && bytes.length > 3 && bytes[0] === 0xff && bytes[1] === 0xd8;
}

// The NAL units of an H.264 access unit in Annex B form (each after a 00 00 01 start code, which a
// zero byte may precede), without their start codes.
function annexBUnits(bytes) {
  const units = [];
  let start = -1;
  for (let i = 0; i + 2 < bytes.length; i++) {
    if (bytes[i] !== 0 || bytes[i + 1] !== 0 || bytes[i + 2] !== 1) continue;
    if (start >= 0) units.push(bytes.subarray(start, bytes[i - 1] === 0 ? i - 1 : i));
    start = i + 3;
    i += 2;
  }
  if (start >= 0 && start < bytes.length) units.push(bytes.subarray(start));
  return units;
}

// What a video decoder needs to know of an H.264 access unit: whether it starts a stream (an IDR
// picture) and, from its sequence parameter set, the codec name "avc1.PPCCLL" (profile,
// constraint flags and level in hexadecimal); null where it holds no parameter set.
function h264Info(bytes) {
  let key = false;
  let codec = null;
  const hex = (v) => v.toString(16).toUpperCase().padStart(2, "0");
  for (const unit of annexBUnits(bytes || new Uint8Array(0))) {
    const type = unit.length ? unit[0] & 0x1f : 0;
    if (type === 5) key = true;
    else if (type === 7 && unit.length >= 4) codec = "avc1." + hex(unit[1]) + hex(unit[2]) + hex(unit[3]);
  }
  return { key, codec };
}

window.ZelImages = { FrameType, LITTLE_ENDIAN, pack, frameToRgba, frameGeometry, isJpeg, annexBUnits, h264Info };
