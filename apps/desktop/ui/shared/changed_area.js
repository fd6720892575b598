// Where a decoded picture differs from the one drawn before it. Drawing only
// that part keeps what the web view repaints and hands to the screen to the
// area that changed: on a machine without a GPU that hand-over costs about
// as much as the area, some 25 ms for a whole 1080p picture against a few ms
// for a window or a line of text.
//
// Pictures are compared as the decoder's planes, copied out with every row
// padded to whole 32-bit words (the padding is never written, so it stays
// equal), and compared a word at a time.

// Per plane: bytes per row, rows, pixels per byte across and rows of the
// picture per row of the plane.
const PLANES = {
  I420: (w, h) => [[w, h, 1, 1], [Math.ceil(w / 2), Math.ceil(h / 2), 2, 2], [Math.ceil(w / 2), Math.ceil(h / 2), 2, 2]],
  NV12: (w, h) => [[w, h, 1, 1], [2 * Math.ceil(w / 2), Math.ceil(h / 2), 1, 2]],
};

// The copy layout of a `width` x `height` picture in `format`: `layout` for
// VideoFrame.copyTo, `planes` for changedArea, and the bytes it takes.
// Null for a format not compared (the whole picture is drawn then).
export function pictureLayout(format, width, height) {
  const planesOf = PLANES[format];
  if (!planesOf || !(width > 0) || !(height > 0)) return null;
  let offset = 0;
  const planes = planesOf(width, height).map(([bytes, rows, pixelsPerByte, rowScale]) => {
    const stride = Math.ceil(bytes / 4) * 4;
    const plane = { offset, stride, rows, pixelsPerByte, rowScale };
    offset += stride * rows;
    return plane;
  });
  return {
    format,
    width,
    height,
    planes,
    layout: planes.map((p) => ({ offset: p.offset, stride: p.stride })),
    size: offset,
  };
}

// Whether planes copied in layout `a` compare with those in layout `b`.
export function sameLayout(a, b) {
  return a.format === b.format && a.width === b.width && a.height === b.height;
}

// The smallest rectangle {x, y, w, h} of the picture holding every pixel
// whose bytes differ between `a` and `b` (Uint8Arrays in `picture`'s
// layout), widened to the pixels a 32-bit word covers; null when none do.
export function changedArea(a, b, picture) {
  const A = new Uint32Array(a.buffer, a.byteOffset, picture.size >> 2);
  const B = new Uint32Array(b.buffer, b.byteOffset, picture.size >> 2);
  let x0 = Infinity;
  let x1 = 0;
  let y0 = Infinity;
  let y1 = 0;
  for (const { offset, stride, rows, pixelsPerByte, rowScale } of picture.planes) {
    const words = stride >> 2;
    const across = 4 * pixelsPerByte;
    for (let r = 0, at = offset >> 2; r < rows; r++, at += words) {
      let first = 0;
      while (first < words && A[at + first] === B[at + first]) first++;
      if (first === words) continue;
      let last = words - 1;
      while (A[at + last] === B[at + last]) last--;
      x0 = Math.min(x0, first * across);
      x1 = Math.max(x1, (last + 1) * across);
      y0 = Math.min(y0, r * rowScale);
      y1 = Math.max(y1, (r + 1) * rowScale);
    }
  }
  if (x0 === Infinity) return null;
  x1 = Math.min(x1, picture.width);
  y1 = Math.min(y1, picture.height);
  return { x: x0, y: y0, w: x1 - x0, h: y1 - y0 };
}
