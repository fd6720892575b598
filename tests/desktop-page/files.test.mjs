// Path rules, upload blocks and the transfer job of the file dialog.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { RemoteFiles, joinPath, parentPath, streamUpload } from '../../apps/desktop/ui/shared/files.js';

test('up one folder and join', () => {
  const up = [
    ['C:\\Users\\ann', 'C:\\Users'], ['C:\\Users\\ann\\', 'C:\\Users'], ['/home', '/'], ['/home/', '/'],
    ['/', '/'], ['', '/'], ['/home/ann/docs', '/home/ann'], ['C:\\', '/'],
  ];
  for (const [path, want] of up) assert.equal(parentPath(path), want, path);
  const join = [
    ['', 'a.txt', '/a.txt'], ['/', 'a.txt', '/a.txt'], ['/home/ann', 'a', '/home/ann/a'],
    ['/home/ann/', 'a', '/home/ann/a'], ['C:\\Users', 'ann', 'C:\\Users\\ann'], ['C:\\', 'x', 'C:\\x'],
  ];
  for (const [path, name, want] of join) assert.equal(joinPath(path, name), want, `${path} + ${name}`);
});

test('upload blocks end with one empty chunk', async () => {
  const cases = [
    [131072, [131072, 0]], [131073, [131072, 1, 0]], [0, [0]], [5, [5, 0]], [262144, [131072, 131072, 0]],
  ];
  for (const [size, blocks] of cases) {
    const bytes = new Uint8Array(size).map((_, i) => i * 7);
    const sent = [];
    const ok = await streamUpload(new Blob([bytes]), 3, {
      stillCurrent: () => true,
      sendChunk: async (c) => sent.push(c),
    });
    assert.ok(ok);
    assert.deepEqual(sent.map((c) => Buffer.from(c.data, 'base64').length), blocks, String(size));
    assert.ok(sent.every((c) => c.t === 'files' && c.op === 'chunk' && c.id === 3));
    assert.deepEqual(Buffer.concat(sent.map((c) => Buffer.from(c.data, 'base64'))), Buffer.from(bytes));
  }
  // A session that changes stops the stream without another chunk.
  const sent = [];
  let current = true;
  const ok = await streamUpload(new Blob([new Uint8Array(400000)]), 1, {
    stillCurrent: () => current,
    sendChunk: async (c) => { sent.push(c); current = false; },
  });
  assert.equal(ok, false);
  assert.equal(sent.length, 1);
});

function fakeDocument() {
  const els = {};
  const el = () => ({
    value: '', textContent: '', children: [], listeners: {},
    addEventListener(type, fn) { this.listeners[type] = fn; },
    replaceChildren(...c) { this.children = c; },
    click() { this.listeners.click?.(); },
  });
  return {
    els,
    getElementById(id) { return (els[id] ??= el()); },
    createElement() { return el(); },
  };
}

test('job: progress for other ids ignored, host names as text, cancel', () => {
  const doc = fakeDocument();
  const sent = [];
  const toasts = [];
  const saved = [];
  const files = new RemoteFiles((m) => sent.push(m), (t) => toasts.push(t), (j) => saved.push(j), doc);
  files.event({ kind: 'directory', path: '/home', entries: [
    { name: 'b.txt', directory: false, size: 1234567 }, { name: '<img src=x>', directory: true, size: 0 },
    { name: 'a', directory: true, size: 0 }] });
  assert.deepEqual(doc.els['files-list'].children.map((b) => b.textContent),
    ['📁 <img src=x>', '📁 a', `↓ b.txt (${(1234567).toLocaleString()} bytes)`]);
  doc.els['files-list'].children[2].click();
  assert.deepEqual(sent.pop(), { t: 'cmd', list: [JSON.stringify({ op: 'download', id: 1, path: '/home/b.txt', t: 'files' })] });
  assert.equal(doc.els['files-progress'].textContent, '準備下載…');
  // A second transfer while one runs is ignored.
  doc.els['files-list'].children[2].click();
  assert.equal(sent.length, 0);
  files.event({ kind: 'progress', id: 9, transferred: 1, total: 2 });
  assert.equal(doc.els['files-progress'].textContent, '準備下載…');
  files.event({ kind: 'progress', id: 1, transferred: 1000, total: 2000 });
  assert.equal(doc.els['files-progress'].textContent, `下載：${(1000).toLocaleString()} / ${(2000).toLocaleString()} bytes`);
  files.event({ kind: 'done', id: 1 });
  assert.equal(saved.length, 1);
  assert.equal(files.job, null);
  assert.equal(doc.els['files-progress'].textContent, '傳送完成');
  assert.deepEqual(sent.pop(), { t: 'cmd', list: [JSON.stringify({ op: 'list', path: '/home', t: 'files' })] });

  files.download('c');
  sent.length = 0;
  files.event({ kind: 'error', id: 2, message: '讀取失敗' });
  assert.deepEqual(toasts, ['讀取失敗']);
  assert.deepEqual(sent, [{ t: 'cancel-file', id: 2 }]);
  assert.equal(files.job, null);
  doc.els['files-up'].click();
  assert.deepEqual(sent.pop(), { t: 'cmd', list: [JSON.stringify({ op: 'list', path: '/', t: 'files' })] });
});

test('a listing that arrives after the user typed another folder leaves their text alone', () => {
  const doc = fakeDocument();
  const sent = [];
  const files = new RemoteFiles((m) => sent.push(m), () => {}, () => {}, doc);
  const path = doc.getElementById('files-path');
  path.value = '';
  files.refresh();  // the dialog opens on the home folder
  path.value = '/srv/share';  // typed before the home folder's answer came
  files.event({ kind: 'directory', path: '/home/ann', entries: [{ name: 'old', directory: true, size: 0 }] });
  assert.equal(path.value, '/srv/share');
  assert.deepEqual(doc.getElementById('files-list').children, []);
  doc.els['files-go'].click();
  assert.deepEqual(sent.pop(), { t: 'cmd', list: [JSON.stringify({ op: 'list', path: '/srv/share', t: 'files' })] });
  files.event({ kind: 'directory', path: '/srv/share', entries: [{ name: 'down.bin', directory: false, size: 3 }] });
  assert.equal(path.value, '/srv/share');
  assert.deepEqual(doc.els['files-list'].children.map((b) => b.textContent), ['↓ down.bin (3 bytes)']);
});

test('upload choice: the 256 MiB limit, the confirm box, one job at a time', () => {
  const asked = [];
  globalThis.confirm = (text) => {
    asked.push(text);
    return asked.length !== 2;  // the second question is declined
  };
  const doc = fakeDocument();
  const sent = [];
  const toasts = [];
  const files = new RemoteFiles((m) => sent.push(m), (t) => toasts.push(t), () => {}, doc);
  doc.els['files-path'].value = '/tmp';
  const choose = (size, name = 'f.bin') => {
    doc.els['files-upload'].files = [{ size, name }];
    doc.els['files-upload'].listeners.change();
  };
  choose(268435457);
  assert.deepEqual([toasts, asked, sent], [['網頁傳檔單檔上限為 256 MiB'], [], []]);
  choose(268435456, 'big.iso');
  assert.deepEqual(asked, ['將「big.iso」上傳到 /tmp？同名檔案會覆蓋。']);
  assert.deepEqual(sent.map((m) => [m.t, m.id, m.path]), [['upload', 1, '/tmp']]);
  assert.equal(doc.els['files-progress'].textContent, '等待遠端接受上傳…');
  choose(5);  // a job runs: nothing happens
  assert.equal(asked.length, 1);
  files.cancel();
  choose(5);  // declined
  assert.equal(asked.length, 2);
  assert.deepEqual(sent.map((m) => m.t), ['upload', 'cancel-file']);
  assert.equal(doc.els['files-upload'].value, '');
  delete globalThis.confirm;
});
