// KVZ files for the browser tests, built from pixel words the tests know, so
// every colour the page draws can be checked against them.
'use strict';

const fs = require('fs');
const path = require('path');
const zlib = require('zlib');

const MAGIC = Buffer.from('KVZ\0', 'latin1');

// The decoded bytes of a KVZ file: the 28-byte header and the pixel words.
function content({width, height, pixels, transparent = 0, magic = MAGIC}) {
  const header = Buffer.alloc(28);
  magic.copy(header, 0);
  header.writeUInt32LE(width, 4);
  header.writeUInt32LE(height, 8);
  header.writeUInt32LE(0, 12);  // palette size
  header.writeInt32LE(1, 16);   // no palette
  header.writeUInt16LE(transparent, 24);
  const words = Buffer.alloc(pixels.length * 2);
  pixels.forEach((word, i) => words.writeUInt16LE(word, i * 2));
  return Buffer.concat([header, words]);
}

function streamHeader(typeByte, length) {
  const header = Buffer.alloc(4);
  header.writeUInt32LE(((length & 0xffffff) << 8 | typeByte) >>> 0, 0);
  return header;
}

function stored(payload) {
  return Buffer.concat([streamHeader(0x00, payload.length), payload]);
}

// An LZ77 stream of literals only: a flag byte of 0 before each 8 bytes.
function lz77Literals(payload) {
  const parts = [streamHeader(0x10, payload.length)];
  for (let at = 0; at < payload.length; at += 8) {
    parts.push(Buffer.from([0]), payload.subarray(at, at + 8));
  }
  return Buffer.concat(parts);
}

// The bytes an LZ77 literal stream cut to `length` bytes still decodes to.
function lz77LiteralsDecodedWhenCut(length) {
  const body = length - 4;
  const groups = Math.floor(body / 9);
  return groups * 8 + Math.max(0, (body % 9) - 1);
}

function write(file, bytes) {
  fs.mkdirSync(path.dirname(file), {recursive: true});
  fs.writeFileSync(file, bytes);
}

// The 8-bit channels a pixel word is shown with: each 5-bit value widened
// by repeating its top bits.
function rgbOf(word) {
  const widen = (v) => (v << 3) | (v >> 2);
  return [widen(word & 31), widen((word >> 5) & 31), widen((word >> 10) & 31)];
}

// The pixels of an RGB or RGBA PNG as Chromium writes its screenshots
// (8 bits, not interlaced): {width, height, rgb(x, y)}.
function decodePng(png) {
  let at = 8;
  let width = 0, height = 0, channels = 0;
  const data = [];
  while (at < png.length) {
    const length = png.readUInt32BE(at);
    const type = png.toString('latin1', at + 4, at + 8);
    const body = png.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      if (body[8] !== 8 || body[12] !== 0) throw new Error('unexpected PNG form');
      channels = {2: 3, 6: 4}[body[9]];
      if (!channels) throw new Error('unexpected PNG colour type ' + body[9]);
    } else if (type === 'IDAT') {
      data.push(body);
    }
    at += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const pixels = Buffer.alloc(stride * height);
  for (let y = 0; y < height; ++y) {
    const filter = raw[y * (stride + 1)];
    for (let x = 0; x < stride; ++x) {
      const value = raw[y * (stride + 1) + 1 + x];
      const left = x >= channels ? pixels[y * stride + x - channels] : 0;
      const up = y > 0 ? pixels[(y - 1) * stride + x] : 0;
      const upLeft = y > 0 && x >= channels ? pixels[(y - 1) * stride + x - channels] : 0;
      let predicted = 0;
      if (filter === 1) predicted = left;
      else if (filter === 2) predicted = up;
      else if (filter === 3) predicted = (left + up) >> 1;
      else if (filter === 4) {
        const p = left + up - upLeft;
        const pa = Math.abs(p - left), pb = Math.abs(p - up), pc = Math.abs(p - upLeft);
        predicted = pa <= pb && pa <= pc ? left : pb <= pc ? up : upLeft;
      }
      pixels[y * stride + x] = (value + predicted) & 0xff;
    }
  }
  const rgb = (x, y) => {
    const i = y * stride + x * channels;
    return [pixels[i], pixels[i + 1], pixels[i + 2]];
  };
  return {width, height, rgb};
}

module.exports = {content, stored, lz77Literals, lz77LiteralsDecodedWhenCut, write, rgbOf, decodePng};
