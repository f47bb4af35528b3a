// Draws the page's small icons as PNG files (public/icons/common). Run: node scripts/make-icons.mjs
// Each icon is a set of shapes in a 0..1 square, rasterised with 4×4 supersampling.
import { deflateSync } from 'node:zlib';
import { writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, '..', 'public', 'icons', 'common');
mkdirSync(out, { recursive: true });

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc32 = (buf) => {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}
function png(w, h, rgba) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8;
  ihdr[9] = 6;
  const raw = Buffer.alloc((w * 4 + 1) * h);
  for (let y = 0; y < h; y++) {
    raw[y * (w * 4 + 1)] = 0;
    rgba.copy(raw, y * (w * 4 + 1) + 1, y * w * 4, (y + 1) * w * 4);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// Shape helpers: each answers whether point (x, y) in unit space is inside.
const segDist = (px, py, ax, ay, bx, by) => {
  const dx = bx - ax, dy = by - ay;
  const t = Math.max(0, Math.min(1, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy || 1)));
  return Math.hypot(px - (ax + t * dx), py - (ay + t * dy));
};
const line = (ax, ay, bx, by, w) => (x, y) => segDist(x, y, ax, ay, bx, by) <= w / 2;
const ring = (cx, cy, r, w) => (x, y) => Math.abs(Math.hypot(x - cx, y - cy) - r) <= w / 2;
const disc = (cx, cy, r) => (x, y) => Math.hypot(x - cx, y - cy) <= r;
const rect = (x0, y0, x1, y1) => (x, y) => x >= x0 && x <= x1 && y >= y0 && y <= y1;
const roundRectOutline = (x0, y0, x1, y1, r, w) => (x, y) => {
  const cx = Math.max(x0 + r, Math.min(x1 - r, x)), cy = Math.max(y0 + r, Math.min(y1 - r, y));
  const d = Math.hypot(x - cx, y - cy) - r;
  const inside = x >= x0 && x <= x1 && y >= y0 && y <= y1;
  const edge = Math.min(x - x0, x1 - x, y - y0, y1 - y);
  if (Math.hypot(x - cx, y - cy) > 0 && (x < x0 + r || x > x1 - r) && (y < y0 + r || y > y1 - r)) return Math.abs(d) <= w / 2;
  return inside ? edge <= w : Math.abs(d) <= w / 2;
};
const polyline = (pts, w) => (x, y) => pts.slice(1).some((p, i) => segDist(x, y, pts[i][0], pts[i][1], p[0], p[1]) <= w / 2);

function draw(name, w, h, color, shapes) {
  const buf = Buffer.alloc(w * h * 4);
  const S = 4;
  for (let py = 0; py < h; py++) {
    for (let px = 0; px < w; px++) {
      let hit = 0;
      for (let sy = 0; sy < S; sy++)
        for (let sx = 0; sx < S; sx++) {
          const x = (px + (sx + 0.5) / S) / w, y = (py + (sy + 0.5) / S) / h;
          if (shapes.some((s) => s(x, y))) hit++;
        }
      const i = (py * w + px) * 4;
      buf[i] = color[0];
      buf[i + 1] = color[1];
      buf[i + 2] = color[2];
      buf[i + 3] = Math.round((255 * hit) / (S * S));
    }
  }
  writeFileSync(join(out, name), png(w, h, buf));
}

const green = [16, 185, 129];
const grey = [107, 114, 128];

// Warehouse: roof, walls, door with shelves.
draw('warehouse.png', 48, 48, green, [
  polyline([[0.08, 0.42], [0.5, 0.14], [0.92, 0.42]], 0.08),
  line(0.16, 0.4, 0.16, 0.88, 0.08),
  line(0.84, 0.4, 0.84, 0.88, 0.08),
  line(0.12, 0.88, 0.88, 0.88, 0.08),
  roundRectOutline(0.32, 0.52, 0.68, 0.88, 0.02, 0.06),
  line(0.32, 0.64, 0.68, 0.64, 0.05),
  line(0.32, 0.76, 0.68, 0.76, 0.05),
]);
// Question mark in a circle.
draw('question.png', 36, 36, green, [
  ring(0.5, 0.5, 0.42, 0.09),
  (x, y) => {
    const d = Math.hypot(x - 0.5, y - 0.4);
    const a = Math.atan2(y - 0.4, x - 0.5);
    return Math.abs(d - 0.13) <= 0.045 && !(a > 0.2 && a < 2.2);
  },
  line(0.5, 0.53, 0.5, 0.6, 0.09),
  disc(0.5, 0.73, 0.055),
]);
// Smartphone outline with speaker and button.
draw('smartphone.png', 40, 40, grey, [
  roundRectOutline(0.27, 0.08, 0.73, 0.92, 0.08, 0.07),
  line(0.43, 0.17, 0.57, 0.17, 0.05),
  disc(0.5, 0.81, 0.045),
]);
// Downward arrow.
draw('arrows.png', 32, 32, [156, 163, 175], [
  line(0.5, 0.12, 0.5, 0.82, 0.1),
  polyline([[0.26, 0.58], [0.5, 0.84], [0.74, 0.58]], 0.1),
]);
// Magnifier.
draw('search.png', 32, 32, [156, 163, 175], [ring(0.42, 0.42, 0.26, 0.09), line(0.62, 0.62, 0.86, 0.86, 0.11)]);
// Chevron pointing right (the file keeps its historical name).
draw('chevron-down.png', 6, 9, [16, 185, 129], [polyline([[0.18, 0.1], [0.82, 0.5], [0.18, 0.9]], 0.26)]);
console.log('icons written to', out);
