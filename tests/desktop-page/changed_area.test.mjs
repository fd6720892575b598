// Where two decoded pictures differ, plane by plane.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { changedArea, pictureLayout, sameLayout } from '../../apps/desktop/ui/shared/changed_area.js';

test('the copy layout pads every row to whole words', () => {
  const i420 = pictureLayout('I420', 10, 5);
  assert.deepEqual(i420.layout, [{ offset: 0, stride: 12 }, { offset: 60, stride: 8 }, { offset: 84, stride: 8 }]);
  assert.equal(i420.size, 108);
  const nv12 = pictureLayout('NV12', 10, 5);
  assert.deepEqual(nv12.layout, [{ offset: 0, stride: 12 }, { offset: 60, stride: 12 }]);
  assert.equal(nv12.size, 96);
  for (const [format, w, h] of [['RGBA', 10, 5], [null, 10, 5], ['I420', 0, 5], ['NV12', 10, 0]]) {
    assert.equal(pictureLayout(format, w, h), null, `${format} ${w}x${h}`);
  }
  // Planes of the same number of bytes but another format or shape never compare.
  const i420x16 = pictureLayout('I420', 16, 8);
  assert.equal(i420x16.size, pictureLayout('NV12', 16, 8).size);
  assert.equal(sameLayout(i420x16, pictureLayout('NV12', 16, 8)), false);
  assert.equal(sameLayout(i420x16, pictureLayout('I420', 8, 16)), false);
  assert.equal(sameLayout(i420x16, pictureLayout('I420', 16, 8)), true);
});

test('the changed area covers every changed byte of every plane', () => {
  // [what, format, width, height, changes as [plane, row, byte]]; want {x, y, w, h} or null.
  const cases = [
    ['nothing', 'I420', 16, 8, [], null],
    ['first luma byte', 'I420', 16, 8, [[0, 0, 0]], { x: 0, y: 0, w: 4, h: 1 }],
    ['last luma byte of a row that is no whole word', 'I420', 10, 5, [[0, 4, 9]], { x: 8, y: 4, w: 2, h: 1 }],
    ['a blue byte stands for two rows and two columns', 'I420', 16, 8, [[1, 1, 5]], { x: 8, y: 2, w: 8, h: 2 }],
    ['red alone, in the last row of an odd height', 'I420', 16, 7, [[2, 3, 0]], { x: 0, y: 6, w: 8, h: 1 }],
    ['interleaved colour', 'NV12', 16, 8, [[1, 2, 9]], { x: 8, y: 4, w: 4, h: 2 }],
    ['two changes far apart', 'I420', 32, 16, [[0, 1, 2], [0, 14, 30]], { x: 0, y: 1, w: 32, h: 14 }],
    ['luma and colour together', 'I420', 32, 16, [[0, 9, 20], [1, 2, 3]], { x: 0, y: 4, w: 24, h: 6 }],
  ];
  for (const [what, format, w, h, changes, want] of cases) {
    const picture = pictureLayout(format, w, h);
    const a = new Uint8Array(picture.size).map((_, i) => i * 7);
    const b = a.slice();
    for (const [plane, row, byte] of changes) b[picture.planes[plane].offset + row * picture.planes[plane].stride + byte] ^= 1;
    assert.deepEqual(changedArea(a, b, picture), want, what);
  }
});
