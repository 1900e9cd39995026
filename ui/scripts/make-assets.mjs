#!/usr/bin/env node
// Draws the page's seventeen pictures and records its two sounds into ui/src/assets/.
// The output is deterministic: running it again gives the same bytes, so the committed files only
// change when this script does. Run with `npm run assets` (no packages needed beyond Node itself).
//
// Pictures are 8-bit RGBA PNGs drawn from simple shapes (ellipses, polygons, thick polylines) with
// 4×4 supersampling; sounds are 16-bit mono PCM WAV at 16,000 Hz synthesised from decaying partials.
import { deflateSync } from 'node:zlib';
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const outDir = join(dirname(fileURLToPath(import.meta.url)), '..', 'src', 'assets');

// ---------------------------------------------------------------- colours

function hex(h, a = 1) {
  const n = parseInt(h.slice(1), 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255, a];
}
const C = {
  fur: hex('#e8956b'),
  furDark: hex('#c9724a'),
  stripe: hex('#b85f3a'),
  line: hex('#4a2618'),
  cream: hex('#fbeee2'),
  pink: hex('#f4a6a0'),
  blush: hex('#f28b82', 0.45),
  eye: hex('#2b1a14'),
  white: hex('#ffffff'),
  brand: hex('#d97757'),
  ok: hex('#3fbf6b'),
  paper: hex('#fffaf0'),
  board: hex('#a0703e'),
  clip: hex('#8d99a6'),
  steel: hex('#9aa5b1'),
  steelDark: hex('#5b6672'),
  tear: hex('#6fb7f2', 0.9),
  moon: hex('#f6d66b'),
  night: hex('#3b3f6b'),
  cup: hex('#f2f2f2'),
  coffee: hex('#6b4226'),
  bulb: hex('#ffe27a'),
  bulbGlow: hex('#ffe27a', 0.35),
  mic: hex('#3a3f47'),
  micGrill: hex('#7c8591'),
  zzz: hex('#8fb4e8'),
  shadow: hex('#000000', 0.12),
};

// ---------------------------------------------------------------- shapes
// Each shape: { box: [x0, y0, x1, y1], inside(x, y) -> bool, color }.

function ellipse(cx, cy, rx, ry, color, rot = 0) {
  const c = Math.cos(-rot), s = Math.sin(-rot);
  const r = Math.max(rx, ry);
  return {
    box: [cx - r, cy - r, cx + r, cy + r],
    inside(x, y) {
      const dx = x - cx, dy = y - cy;
      const u = dx * c - dy * s, v = dx * s + dy * c;
      return (u * u) / (rx * rx) + (v * v) / (ry * ry) <= 1;
    },
    color,
  };
}
const circle = (cx, cy, r, color) => ellipse(cx, cy, r, r, color);

function polygon(pts, color) {
  const xs = pts.map((p) => p[0]), ys = pts.map((p) => p[1]);
  return {
    box: [Math.min(...xs), Math.min(...ys), Math.max(...xs), Math.max(...ys)],
    inside(x, y) {
      let wn = false;
      for (let i = 0, j = pts.length - 1; i < pts.length; j = i++) {
        const [xi, yi] = pts[i], [xj, yj] = pts[j];
        if (yi > y !== yj > y && x < ((xj - xi) * (y - yi)) / (yj - yi) + xi) wn = !wn;
      }
      return wn;
    },
    color,
  };
}

function segDist2(px, py, ax, ay, bx, by) {
  const dx = bx - ax, dy = by - ay;
  const len = dx * dx + dy * dy;
  let t = len ? ((px - ax) * dx + (py - ay) * dy) / len : 0;
  t = Math.max(0, Math.min(1, t));
  const qx = ax + t * dx - px, qy = ay + t * dy - py;
  return qx * qx + qy * qy;
}

// A thick polyline with round caps.
function stroke(pts, width, color) {
  const h = width / 2;
  const xs = pts.map((p) => p[0]), ys = pts.map((p) => p[1]);
  return {
    box: [Math.min(...xs) - h, Math.min(...ys) - h, Math.max(...xs) + h, Math.max(...ys) + h],
    inside(x, y) {
      for (let i = 1; i < pts.length; i++) {
        if (segDist2(x, y, pts[i - 1][0], pts[i - 1][1], pts[i][0], pts[i][1]) <= h * h) return true;
      }
      return pts.length === 1 && (x - pts[0][0]) ** 2 + (y - pts[0][1]) ** 2 <= h * h;
    },
    color,
  };
}

// Points of an elliptic arc from angle a0 to a1 (radians, 0 = right, clockwise in image space).
function arcPts(cx, cy, rx, ry, a0, a1, n = 24) {
  const pts = [];
  for (let i = 0; i <= n; i++) {
    const a = a0 + ((a1 - a0) * i) / n;
    pts.push([cx + rx * Math.cos(a), cy + ry * Math.sin(a)]);
  }
  return pts;
}

function roundRect(x0, y0, x1, y1, r, color) {
  return {
    box: [x0, y0, x1, y1],
    inside(x, y) {
      if (x < x0 || x > x1 || y < y0 || y > y1) return false;
      const cx = Math.min(Math.max(x, x0 + r), x1 - r), cy = Math.min(Math.max(y, y0 + r), y1 - r);
      return (x - cx) ** 2 + (y - cy) ** 2 <= r * r;
    },
    color,
  };
}

// Draws `inner` only where `clip` covers.
function clipped(inner, clip) {
  return { box: inner.box, inside: (x, y) => inner.inside(x, y) && clip.inside(x, y), color: inner.color };
}

// ---------------------------------------------------------------- raster

const SS = 4;

function render(w, h, shapes) {
  const px = new Float64Array(w * h * 4); // premultiplied RGBA, 0..1
  for (const sh of shapes) {
    const [r, g, b, a] = sh.color;
    const x0 = Math.max(0, Math.floor(sh.box[0])), y0 = Math.max(0, Math.floor(sh.box[1]));
    const x1 = Math.min(w - 1, Math.ceil(sh.box[2])), y1 = Math.min(h - 1, Math.ceil(sh.box[3]));
    for (let y = y0; y <= y1; y++) {
      for (let x = x0; x <= x1; x++) {
        let hit = 0;
        for (let sy = 0; sy < SS; sy++) {
          for (let sx = 0; sx < SS; sx++) {
            if (sh.inside(x + (sx + 0.5) / SS, y + (sy + 0.5) / SS)) hit++;
          }
        }
        if (!hit) continue;
        const cov = (hit / (SS * SS)) * a;
        const i = (y * w + x) * 4;
        const k = 1 - cov;
        if (sh.erase) {
          for (let c = 0; c < 4; c++) px[i + c] *= 1 - hit / (SS * SS);
          continue;
        }
        px[i] = (r / 255) * cov + px[i] * k;
        px[i + 1] = (g / 255) * cov + px[i + 1] * k;
        px[i + 2] = (b / 255) * cov + px[i + 2] * k;
        px[i + 3] = cov + px[i + 3] * k;
      }
    }
  }
  const out = Buffer.alloc(w * h * 4);
  for (let i = 0; i < w * h; i++) {
    const a = px[i * 4 + 3];
    for (let c = 0; c < 3; c++) out[i * 4 + c] = a > 0 ? Math.round(Math.min(1, px[i * 4 + c] / a) * 255) : 0;
    out[i * 4 + 3] = Math.round(a * 255);
  }
  return out;
}

// ---------------------------------------------------------------- PNG

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 255] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}
function png(w, h, rgba) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 6; // colour type RGBA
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

// ---------------------------------------------------------------- the cat

// A cat head centred at (cx, cy) with head radius r. Options: eyes ('open', 'closed', 'tired',
// 'happy', 'wide'), tears, blush, mouth ('smile', 'flat', 'open', 'o').
function catHead(cx, cy, r, o = {}) {
  const eyes = o.eyes ?? 'open';
  const lw = Math.max(1.2, r * 0.07);
  const s = [];
  const ear = (side) => {
    const bx = cx + side * r * 0.62, by = cy - r * 0.45;
    const tip = [cx + side * r * 0.78, cy - r * 1.12];
    const inner = [bx - side * r * 0.42, by - r * 0.2];
    const outer = [bx + side * r * 0.3, by + r * 0.12];
    s.push(stroke([outer, tip, inner], lw * 2, C.line));
    s.push(polygon([outer, tip, inner], C.fur));
    const k = 0.55;
    const c0 = [(outer[0] + inner[0]) / 2, (outer[1] + inner[1]) / 2];
    s.push(polygon([
      [c0[0] + (outer[0] - c0[0]) * k, c0[1] + (outer[1] - c0[1]) * k],
      [c0[0] + (tip[0] - c0[0]) * 0.82, c0[1] + (tip[1] - c0[1]) * 0.82],
      [c0[0] + (inner[0] - c0[0]) * k, c0[1] + (inner[1] - c0[1]) * k],
    ], C.pink));
  };
  ear(-1);
  ear(1);
  const head = ellipse(cx, cy, r, r * 0.86, C.fur);
  s.push(ellipse(cx, cy, r + lw, r * 0.86 + lw, C.line));
  s.push(head);
  // forehead stripes
  for (const dx of [-0.22, 0, 0.22]) {
    s.push(clipped(stroke([[cx + dx * r, cy - r * 0.86], [cx + dx * r * 0.8, cy - r * 0.55]], r * 0.09, C.stripe), head));
  }
  // muzzle
  s.push(clipped(ellipse(cx, cy + r * 0.42, r * 0.62, r * 0.45, C.cream), head));
  if (o.blush !== false) {
    s.push(circle(cx - r * 0.58, cy + r * 0.2, r * 0.14, C.blush));
    s.push(circle(cx + r * 0.58, cy + r * 0.2, r * 0.14, C.blush));
  }
  const ey = cy - r * 0.08, ex = r * 0.38;
  for (const side of [-1, 1]) {
    const x = cx + side * ex;
    if (eyes === 'closed') {
      s.push(stroke(arcPts(x, ey - r * 0.02, r * 0.14, r * 0.09, 0.15 * Math.PI, 0.85 * Math.PI, 12), lw * 1.2, C.eye));
    } else if (eyes === 'happy') {
      s.push(stroke(arcPts(x, ey + r * 0.06, r * 0.14, r * 0.12, 1.15 * Math.PI, 1.85 * Math.PI, 12), lw * 1.2, C.eye));
    } else {
      const ry = eyes === 'wide' ? r * 0.2 : r * 0.17;
      const eye = ellipse(x, ey, r * 0.13, ry, C.eye);
      s.push(eye);
      s.push(circle(x + r * 0.04, ey - ry * 0.4, r * 0.05, C.white));
      if (eyes === 'tired') {
        s.push(clipped(roundRect(x - r * 0.2, ey - ry - 1, x + r * 0.2, ey + ry * 0.05, 0, C.fur), ellipse(x, ey, r * 0.16, ry + 1, C.fur)));
        s.push(stroke([[x - r * 0.15, ey + ry * 0.05], [x + r * 0.15, ey + ry * 0.05]], lw, C.line));
      }
    }
  }
  // nose and mouth
  const ny = cy + r * 0.2;
  s.push(polygon([[cx - r * 0.08, ny - r * 0.04], [cx + r * 0.08, ny - r * 0.04], [cx, ny + r * 0.06]], C.pink));
  const mouth = o.mouth ?? 'smile';
  if (mouth === 'open') {
    s.push(ellipse(cx, ny + r * 0.22, r * 0.11, r * 0.12, C.line));
    s.push(clipped(ellipse(cx, ny + r * 0.3, r * 0.08, r * 0.06, C.pink), ellipse(cx, ny + r * 0.22, r * 0.11, r * 0.12, C.line)));
  } else if (mouth === 'o') {
    s.push(ellipse(cx, ny + r * 0.2, r * 0.06, r * 0.07, C.line));
  } else if (mouth === 'flat') {
    s.push(stroke([[cx - r * 0.1, ny + r * 0.18], [cx + r * 0.1, ny + r * 0.18]], lw, C.line));
  } else if (mouth === 'sad') {
    s.push(stroke(arcPts(cx, ny + r * 0.26, r * 0.12, r * 0.08, 1.1 * Math.PI, 1.9 * Math.PI, 12), lw, C.line));
  } else {
    s.push(stroke([[cx, ny + r * 0.06], [cx, ny + r * 0.11]], lw * 0.9, C.line));
    s.push(stroke(arcPts(cx - r * 0.08, ny + r * 0.1, r * 0.08, r * 0.07, 0.1 * Math.PI, 0.95 * Math.PI, 10), lw * 0.9, C.line));
    s.push(stroke(arcPts(cx + r * 0.08, ny + r * 0.1, r * 0.08, r * 0.07, 0.05 * Math.PI, 0.9 * Math.PI, 10), lw * 0.9, C.line));
  }
  // whiskers
  if (r > 14) {
    for (const side of [-1, 1]) {
      for (const dy of [-0.05, 0.08]) {
        s.push(stroke([[cx + side * r * 0.5, ny + dy * r], [cx + side * r * 1.12, ny + dy * r * 2.2 - r * 0.04]], lw * 0.6, C.line));
      }
    }
  }
  if (o.tears) {
    for (const side of [-1, 1]) {
      const x = cx + side * ex;
      s.push(polygon([[x, ey + r * 0.14], [x - r * 0.07, ey + r * 0.36], [x + r * 0.07, ey + r * 0.36]], C.tear));
      s.push(circle(x, ey + r * 0.38, r * 0.075, C.tear));
      s.push(circle(x + side * r * 0.02, ey + r * 0.62, r * 0.06, C.tear));
    }
  }
  return s;
}

// A sitting cat body (below a head at (cx, cy) of radius r), with a curled tail on the right.
function catBody(cx, cy, r, o = {}) {
  const lw = Math.max(1.2, r * 0.07);
  const s = [];
  const by = cy + r * 1.05;
  const tail = arcPts(cx + r * 0.95, by + r * 0.2, r * 0.55, r * 0.75, 0.5 * Math.PI, -0.6 * Math.PI, 20);
  s.push(stroke(tail, r * 0.28 + lw * 2, C.line));
  s.push(stroke(tail, r * 0.28, C.fur));
  s.push(ellipse(cx, by, r * 0.82 + lw, r * 0.9 + lw, C.line));
  const body = ellipse(cx, by, r * 0.82, r * 0.9, C.fur);
  s.push(body);
  if (!o.back) s.push(clipped(ellipse(cx, by + r * 0.15, r * 0.45, r * 0.7, C.cream), body));
  for (const dy of [-0.35, 0, 0.35]) {
    s.push(clipped(stroke([[cx - r * 0.85, by + dy * r], [cx - r * 0.55, by + dy * r + r * 0.05]], r * 0.09, C.stripe), body));
    s.push(clipped(stroke([[cx + r * 0.85, by + dy * r], [cx + r * 0.55, by + dy * r + r * 0.05]], r * 0.09, C.stripe), body));
  }
  if (o.paws !== false) {
    for (const side of [-1, 1]) {
      s.push(ellipse(cx + side * r * 0.32, by + r * 0.82, r * 0.24 + lw, r * 0.16 + lw, C.line));
      s.push(ellipse(cx + side * r * 0.32, by + r * 0.82, r * 0.24, r * 0.16, C.cream));
    }
  }
  return s;
}

// A paw (for holding things) at (x, y).
function paw(x, y, r) {
  const lw = Math.max(1, r * 0.25);
  return [circle(x, y, r + lw, C.line), circle(x, y, r, C.cream)];
}

// A running cat in side view for frame f of 4, in a box of w × h at (ox, oy).
function runningCat(ox, oy, w, h, f) {
  const s = [];
  const u = h / 88;
  const lw = 2.2 * u;
  const bob = [0, -3, 0, 2][f] * u;
  const bx = ox + w * 0.46, by = oy + h * 0.52 + bob;
  // shadow
  s.push(ellipse(ox + w * 0.5, oy + h * 0.93, w * 0.33, h * 0.04, C.shadow));
  // legs: angles per frame, front pair and back pair
  const legs = [
    [[-0.5, 0.6], [0.55, -0.45]],
    [[-0.2, 0.25], [0.2, -0.15]],
    [[0.55, -0.5], [-0.45, 0.6]],
    [[0.2, -0.15], [-0.2, 0.25]],
  ][f];
  const legLen = h * 0.32;
  const legAt = (x, y, a) => [x + Math.sin(a) * legLen, y + Math.cos(a) * legLen];
  const hips = [[bx - w * 0.2, by + h * 0.06], [bx + w * 0.18, by + h * 0.06]];
  const legPairs = [
    [hips[0], legs[0][0]], [hips[1], legs[1][0]], // far legs first (darker)
    [hips[0], legs[0][1]], [hips[1], legs[1][1]],
  ];
  legPairs.forEach(([p, a], i) => {
    const end = legAt(p[0], p[1], a);
    const col = i < 2 ? C.furDark : C.fur;
    s.push(stroke([p, end], 9 * u + lw * 2, C.line));
    s.push(stroke([p, end], 9 * u, col));
  });
  // tail
  const tailWave = [0.15, -0.1, -0.25, 0][f];
  const tail = [[bx - w * 0.3, by - h * 0.04], [bx - w * 0.4, by - h * (0.18 + tailWave)], [bx - w * 0.44, by - h * (0.34 + tailWave)]];
  s.push(stroke(tail, 7 * u + lw * 2, C.line));
  s.push(stroke(tail, 7 * u, C.fur));
  // body
  s.push(ellipse(bx, by, w * 0.3 + lw, h * 0.17 + lw, C.line));
  const body = ellipse(bx, by, w * 0.3, h * 0.17, C.fur);
  s.push(body);
  s.push(clipped(ellipse(bx, by + h * 0.12, w * 0.22, h * 0.08, C.cream), body));
  for (const dx of [-0.15, -0.03, 0.09]) {
    s.push(clipped(stroke([[bx + dx * w, by - h * 0.18], [bx + dx * w - 2 * u, by - h * 0.06]], 3.5 * u, C.stripe), body));
  }
  // head in profile: the round head facing right
  s.push(...catHead(bx + w * 0.3, by - h * 0.16, h * 0.2, { blush: true }));
  return s;
}

// ---------------------------------------------------------------- props

function checkMark(x, y, size, width, color = C.ok) {
  return [stroke([[x, y], [x + size * 0.38, y + size * 0.38], [x + size, y - size * 0.5]], width, color)];
}

function clipboard(x0, y0, x1, y1, checked) {
  const s = [];
  const w = x1 - x0, lw = Math.max(1, w * 0.03);
  s.push(roundRect(x0 - lw, y0 - lw, x1 + lw, y1 + lw, w * 0.08, C.line));
  s.push(roundRect(x0, y0, x1, y1, w * 0.07, C.board));
  s.push(roundRect(x0 + w * 0.09, y0 + w * 0.14, x1 - w * 0.09, y1 - w * 0.08, w * 0.03, C.paper));
  s.push(roundRect(x0 + w * 0.3, y0 - w * 0.06, x1 - w * 0.3, y0 + w * 0.12, w * 0.04, C.clip));
  const rows = 3;
  for (let i = 0; i < rows; i++) {
    const ry = y0 + w * 0.3 + i * ((y1 - y0 - w * 0.42) / rows);
    const bs = w * 0.14;
    s.push(roundRect(x0 + w * 0.18, ry, x0 + w * 0.18 + bs, ry + bs, bs * 0.2, C.steelDark));
    s.push(roundRect(x0 + w * 0.18 + lw, ry + lw, x0 + w * 0.18 + bs - lw, ry + bs - lw, bs * 0.15, C.white));
    if (i < checked) s.push(...checkMark(x0 + w * 0.2, ry + bs * 0.45, bs * 0.85, Math.max(1, lw * 1.3)));
    s.push(stroke([[x0 + w * 0.42, ry + bs * 0.5], [x1 - w * 0.2, ry + bs * 0.5]], Math.max(1, lw * 1.2), C.steel));
  }
  return s;
}

function wrench(x, y, len, angle) {
  const s = [];
  const dx = Math.cos(angle), dy = Math.sin(angle);
  const end = [x + dx * len, y + dy * len];
  const w = len * 0.16;
  s.push(stroke([[x, y], end], w + 3, C.line));
  s.push(stroke([[x, y], end], w, C.steel));
  s.push(circle(end[0], end[1], w * 1.25 + 1.5, C.line));
  s.push(circle(end[0], end[1], w * 1.25, C.steel));
  // the jaw opening
  s.push({ ...circle(end[0] + dx * w * 0.9, end[1] + dy * w * 0.9, w * 0.7, C.line), erase: true });
  return s;
}

function coffee(x, y, s0) {
  const s = [];
  s.push(roundRect(x - s0 * 0.5 - 1.5, y - s0 * 0.6 - 1.5, x + s0 * 0.5 + 1.5, y + s0 * 0.5 + 1.5, s0 * 0.12, C.line));
  s.push(roundRect(x - s0 * 0.5, y - s0 * 0.6, x + s0 * 0.5, y + s0 * 0.5, s0 * 0.1, C.cup));
  s.push(stroke(arcPts(x + s0 * 0.5, y - s0 * 0.05, s0 * 0.22, s0 * 0.22, -0.5 * Math.PI, 0.5 * Math.PI, 12), s0 * 0.1, C.line));
  s.push(roundRect(x - s0 * 0.42, y - s0 * 0.52, x + s0 * 0.42, y - s0 * 0.38, s0 * 0.05, C.coffee));
  for (const dx of [-0.18, 0.12]) {
    s.push(stroke([[x + dx * s0, y - s0 * 0.75], [x + dx * s0 + s0 * 0.08, y - s0 * 0.92], [x + dx * s0, y - s0 * 1.08]], s0 * 0.06, C.steel));
  }
  return s;
}

function moon(x, y, r) {
  return [circle(x, y, r, C.moon), clipped(circle(x + r * 0.45, y - r * 0.3, r * 0.85, C.night), circle(x, y, r, C.moon))];
}

function zzz(x, y, size) {
  const s = [];
  [[0, 0, 1], [size * 0.9, -size * 0.9, 0.75], [size * 1.6, -size * 1.65, 0.55]].forEach(([dx, dy, k]) => {
    const z = size * k;
    s.push(stroke([[x + dx, y + dy], [x + dx + z, y + dy], [x + dx, y + dy + z], [x + dx + z, y + dy + z]], Math.max(1.2, z * 0.18), C.zzz));
  });
  return s;
}

function bulb(x, y, r) {
  const s = [];
  s.push(circle(x, y, r * 1.6, C.bulbGlow));
  s.push(circle(x, y, r + 1.5, C.line));
  s.push(circle(x, y, r, C.bulb));
  s.push(roundRect(x - r * 0.45 - 1.5, y + r * 0.7, x + r * 0.45 + 1.5, y + r * 1.35 + 1.5, r * 0.12, C.line));
  s.push(roundRect(x - r * 0.45, y + r * 0.7, x + r * 0.45, y + r * 1.35, r * 0.1, C.steel));
  s.push(stroke([[x - r * 0.3, y + r * 0.2], [x - r * 0.1, y - r * 0.15], [x + r * 0.1, y + r * 0.2], [x + r * 0.3, y - r * 0.15]], Math.max(1, r * 0.1), C.furDark));
  return s;
}

function microphone(x, y, h) {
  const s = [];
  const w = h * 0.36;
  s.push(roundRect(x - w / 2 - 2, y - 2, x + w / 2 + 2, y + h * 0.55 + 2, w / 2 + 2, C.line));
  s.push(roundRect(x - w / 2, y, x + w / 2, y + h * 0.55, w / 2, C.mic));
  for (let i = 1; i < 5; i++) {
    s.push(stroke([[x - w * 0.3, y + i * h * 0.1], [x + w * 0.3, y + i * h * 0.1]], Math.max(1, h * 0.02), C.micGrill));
  }
  s.push(stroke(arcPts(x, y + h * 0.35, w * 0.8, h * 0.35, 0, Math.PI, 20), h * 0.05, C.line));
  s.push(stroke([[x, y + h * 0.7], [x, y + h * 0.9]], h * 0.05, C.line));
  s.push(stroke([[x - w * 0.5, y + h * 0.92], [x + w * 0.5, y + h * 0.92]], h * 0.06, C.line));
  return s;
}

function sparkle(x, y, r, color = C.brand) {
  return [
    polygon([[x, y - r], [x + r * 0.22, y - r * 0.22], [x + r, y], [x + r * 0.22, y + r * 0.22], [x, y + r], [x - r * 0.22, y + r * 0.22], [x - r, y], [x - r * 0.22, y - r * 0.22]], color),
  ];
}

function soundWaves(x, y, r, side) {
  const s = [];
  for (let i = 1; i <= 3; i++) {
    const a0 = side > 0 ? -0.3 * Math.PI : 0.7 * Math.PI;
    s.push(stroke(arcPts(x, y, r * i, r * i, a0, a0 + 0.6 * Math.PI, 14), Math.max(1.5, r * 0.25), hex('#d97757', 1 - i * 0.22)));
  }
  return s;
}

// ---------------------------------------------------------------- the pictures

function catScene(w, h, headOpts, extra = [], o = {}) {
  const r = o.r ?? Math.min(w, h) * 0.3;
  const cx = o.cx ?? w / 2, cy = o.cy ?? h * 0.42;
  return [...(o.before ?? []), ...catHead(cx, cy, r, headOpts), ...extra];
}

const pictures = [
  ['boot-logo', 350, 238, (w, h) => {
    const r = 62;
    return [
      ellipse(w / 2, h * 0.93, 92, 9, C.shadow),
      ...sparkle(w * 0.2, h * 0.3, 12), ...sparkle(w * 0.82, h * 0.22, 9), ...sparkle(w * 0.76, h * 0.7, 7),
      ...catBody(w / 2, h * 0.38, r * 0.9),
      ...catHead(w / 2, h * 0.38, r, { eyes: 'happy', mouth: 'open' }),
    ];
  }],
  ['screen-logo', 62, 56, (w, h) => catHead(w / 2, h * 0.58, 20, { mouth: 'smile' })],
  ['brand-cat', 43, 40, (w, h) => catHead(w / 2, h * 0.59, 14, { mouth: 'smile' })],
  ['empty-cat', 205, 192, (w, h) => [
    ellipse(w / 2, h * 0.92, 70, 8, C.shadow),
    ...catBody(w / 2, h * 0.36, 46),
    ...catHead(w / 2, h * 0.36, 50, { eyes: 'open', mouth: 'o' }),
  ]],
  ['cat-run', 448, 88, (w, h) => {
    const fw = w / 4;
    return [0, 1, 2, 3].flatMap((f) => runningCat(f * fw, 0, fw, h, f));
  }],
  ['emo-check', 85, 64, (w, h) => [
    ...catHead(w * 0.38, h * 0.58, 21, { eyes: 'happy' }),
    ...checkMark(w * 0.66, h * 0.42, 22, 6),
  ]],
  ['emo-checklist-sm', 128, 128, (w, h) => checklistCat(w, h)],
  ['emo-checklist', 256, 256, (w, h) => checklistCat(w, h)],
  ['emo-overtime-sm', 128, 128, (w, h) => overtimeCat(w, h)],
  ['emo-overtime', 256, 256, (w, h) => overtimeCat(w, h)],
  ['emo-repair-sm', 128, 128, (w, h) => repairCat(w, h)],
  ['emo-repair', 256, 256, (w, h) => repairCat(w, h)],
  ['emo-sleep', 102, 64, (w, h) => [
    ellipse(w * 0.4, h * 0.9, 30, 4, C.shadow),
    ...catHead(w * 0.4, h * 0.6, 22, { eyes: 'closed', mouth: 'flat' }),
    ...zzz(w * 0.72, h * 0.42, 10),
  ]],
  ['emo-leave', 256, 256, (w, h) => leavingCat(w, h)],
  ['emo-cry', 89, 64, (w, h) => catScene(w, h, { eyes: 'closed', tears: true, mouth: 'sad' }, [], { r: 22, cy: h * 0.58 })],
  ['emo-bulb', 71, 64, (w, h) => [
    ...catHead(w * 0.4, h * 0.64, 19, { eyes: 'wide', mouth: 'o' }),
    ...bulb(w * 0.8, h * 0.22, 8),
  ]],
  ['mic-cat', 256, 215, (w, h) => [
    ellipse(w * 0.42, h * 0.93, 80, 8, C.shadow),
    ...catBody(w * 0.42, h * 0.33, 48),
    ...catHead(w * 0.42, h * 0.33, 52, { eyes: 'open', mouth: 'open' }),
    ...microphone(w * 0.8, h * 0.38, 78),
    ...paw(w * 0.73, h * 0.62, 9),
    ...soundWaves(w * 0.8, h * 0.5, 14, 1).map((sh) => ({ ...sh })),
  ]],
];

function checklistCat(w, h) {
  const k = w / 128;
  return [
    ellipse(w / 2, h * 0.94, 44 * k, 5 * k, C.shadow),
    ...catBody(w / 2, h * 0.33, 30 * k, { paws: false }),
    ...catHead(w / 2, h * 0.33, 32 * k, { eyes: 'wide', mouth: 'o' }),
    ...clipboard(w * 0.33, h * 0.55, w * 0.67, h * 0.92, 2),
    ...paw(w * 0.33, h * 0.68, 6 * k), ...paw(w * 0.67, h * 0.68, 6 * k),
  ];
}

function overtimeCat(w, h) {
  const k = w / 128;
  return [
    circle(w * 0.82, h * 0.18, 16 * k, hex('#3b3f6b', 0.25)),
    ...moon(w * 0.82, h * 0.18, 12 * k),
    ellipse(w * 0.45, h * 0.94, 44 * k, 5 * k, C.shadow),
    ...catBody(w * 0.45, h * 0.4, 28 * k),
    ...catHead(w * 0.45, h * 0.4, 31 * k, { eyes: 'tired', mouth: 'flat' }),
    ...coffee(w * 0.82, h * 0.8, 18 * k),
  ];
}

function repairCat(w, h) {
  const k = w / 128;
  return [
    ellipse(w * 0.45, h * 0.94, 44 * k, 5 * k, C.shadow),
    ...catBody(w * 0.45, h * 0.38, 28 * k),
    ...catHead(w * 0.45, h * 0.38, 31 * k, { eyes: 'open', mouth: 'flat' }),
    ...wrench(w * 0.66, h * 0.72, 40 * k, -0.9),
    ...paw(w * 0.66, h * 0.72, 6 * k),
  ];
}

function leavingCat(w, h) {
  // seen from behind: no face, ears, a round back and the tail
  const r = 58, cx = w / 2, cy = h * 0.36;
  const lw = r * 0.07;
  const s = [ellipse(cx, h * 0.92, 86, 9, C.shadow), ...catBody(cx, cy, r * 0.9, { paws: false, back: true })];
  const head = ellipse(cx, cy, r, r * 0.86, C.fur);
  for (const side of [-1, 1]) {
    const tip = [cx + side * r * 0.78, cy - r * 1.12];
    const outer = [cx + side * r * 0.92, cy - r * 0.33], inner = [cx + side * r * 0.2, cy - r * 0.65];
    s.push(stroke([outer, tip, inner], lw * 2, C.line), polygon([outer, tip, inner], C.fur));
  }
  s.push(ellipse(cx, cy, r + lw, r * 0.86 + lw, C.line), head);
  for (const dx of [-0.3, 0, 0.3]) {
    s.push(clipped(stroke([[cx + dx * r, cy - r * 0.9], [cx + dx * r * 0.85, cy - r * 0.3]], r * 0.1, C.stripe), head));
  }
  s.push(...zzz(w * 0.74, h * 0.3, 0.08 * w).map((z) => ({ ...z, color: hex('#9b9891') })));
  return s;
}

// ---------------------------------------------------------------- sounds

const RATE = 16000;

function wav(samples) {
  const data = Buffer.alloc(samples.length * 2);
  samples.forEach((v, i) => data.writeInt16LE(Math.max(-32768, Math.min(32767, Math.round(v * 32767))), i * 2));
  const h = Buffer.alloc(44);
  h.write('RIFF', 0, 'latin1');
  h.writeUInt32LE(36 + data.length, 4);
  h.write('WAVE', 8, 'latin1');
  h.write('fmt ', 12, 'latin1');
  h.writeUInt32LE(16, 16);
  h.writeUInt16LE(1, 20); // PCM
  h.writeUInt16LE(1, 22); // mono
  h.writeUInt32LE(RATE, 24);
  h.writeUInt32LE(RATE * 2, 28);
  h.writeUInt16LE(2, 32);
  h.writeUInt16LE(16, 34);
  h.write('data', 36, 'latin1');
  h.writeUInt32LE(data.length, 40);
  return Buffer.concat([h, data]);
}

// A bell-like note: a few inharmonic partials with exponential decay and a 4 ms attack.
function addBell(buf, start, freq, amp, decay) {
  const partials = [[1, 1], [2.01, 0.35], [3.02, 0.14], [4.17, 0.06]];
  const s0 = Math.round(start * RATE);
  for (let i = s0; i < buf.length; i++) {
    const t = (i - s0) / RATE;
    const env = Math.min(1, t / 0.004) * Math.exp(-t / decay);
    if (t > 0.01 && env < 1e-4) break;
    let v = 0;
    for (const [k, a] of partials) v += a * Math.sin(2 * Math.PI * freq * k * t) * Math.exp(-t * (k - 1) * 1.5);
    buf[i] += amp * env * v;
  }
}

function finish(buf) {
  const peak = buf.reduce((m, v) => Math.max(m, Math.abs(v)), 0) || 1;
  const fade = Math.round(0.02 * RATE);
  return buf.map((v, i) => (v / peak) * 0.7 * Math.min(1, (buf.length - 1 - i) / fade));
}

function doneTip() {
  const buf = new Float64Array(Math.round(2.749 * RATE));
  // a rising major arpeggio, then the octave rung softly
  [[0.0, 523.25], [0.14, 659.25], [0.28, 783.99], [0.46, 1046.5]].forEach(([t, f], i) => addBell(buf, t, f, i === 3 ? 0.9 : 0.7, 0.45));
  addBell(buf, 0.46, 1568.0, 0.2, 0.6);
  return finish(Array.from(buf));
}

function needsYou() {
  const buf = new Float64Array(Math.round(3.028 * RATE));
  // two "ding-dong" calls
  for (const t0 of [0.0, 1.35]) {
    addBell(buf, t0, 880.0, 0.8, 0.35);
    addBell(buf, t0 + 0.32, 659.25, 0.8, 0.55);
  }
  return finish(Array.from(buf));
}

// ---------------------------------------------------------------- output

mkdirSync(outDir, { recursive: true });
for (const [name, w, h, draw] of pictures) {
  const file = join(outDir, `${name}.png`);
  writeFileSync(file, png(w, h, render(w, h, draw(w, h))));
  console.log(`${name}.png ${w}×${h}`);
}
for (const [name, make] of [['done-tip', doneTip], ['needs-you', needsYou]]) {
  const samples = make();
  writeFileSync(join(outDir, `${name}.wav`), wav(samples));
  console.log(`${name}.wav ${(samples.length / RATE).toFixed(3)} s`);
}
