// Remote file dialog and the one transfer job that may run at a time. Names
// and texts from the host enter the document as text, never as markup.

export const UPLOAD_BLOCK = 131072;
export const MAX_UPLOAD = 268435456;

// The folder above `path`: one trailing separator dropped, then the last
// separator and what follows it; "/" when nothing is left.
export function parentPath(path) {
  let p = path.replace(/[\\/]$/, '');
  const cut = Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\'));
  p = cut >= 0 ? p.slice(0, cut) : '';
  return p === '' ? '/' : p;
}

// `name` inside `path`, with the separator the path already uses.
export function joinPath(path, name) {
  const base = path.replace(/[\\/]$/, '');
  return base + (path.includes('\\') ? '\\' : '/') + name;
}

function base64(bytes) {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(s);
}

// Sends `file` as "chunk" commands of 128 KiB, then one empty chunk that
// marks the end (a block that ends the file exactly is followed by it too).
// Stops silently once `stillCurrent()` says the upload or session changed.
export async function streamUpload(file, id, { stillCurrent, sendChunk }) {
  for (let offset = 0; ; offset += UPLOAD_BLOCK) {
    if (!stillCurrent()) return false;
    const end = Math.min(offset + UPLOAD_BLOCK, file.size);
    const bytes = new Uint8Array(await file.slice(offset, end).arrayBuffer());
    if (!stillCurrent()) return false;
    await sendChunk({ t: 'files', op: 'chunk', id, data: base64(bytes) });
    if (end >= file.size) {
      if (bytes.length !== 0) {
        if (!stillCurrent()) return false;
        await sendChunk({ t: 'files', op: 'chunk', id, data: '' });
      }
      return true;
    }
  }
}

const grouping = (n) => Number(n).toLocaleString();

export class RemoteFiles {
  constructor(send, toast, save, doc = document) {
    this.send = send;
    this.toast = toast;
    this.save = save;
    this.doc = doc;
    this.job = null;
    this.serial = 1;
    // The folder field's text when the last listing was asked for; null
    // before the first.
    this.asked = null;
    const $ = (id) => doc.getElementById(id);
    this.dialog = $('files');
    this.path = $('files-path');
    this.list = $('files-list');
    this.picker = $('files-upload');
    this.progress = $('files-progress');
    $('files-go')?.addEventListener('click', () => this.refresh());
    $('files-home')?.addEventListener('click', () => {
      this.path.value = '';
      this.refresh();
    });
    $('files-up')?.addEventListener('click', () => {
      this.path.value = parentPath(this.path.value);
      this.refresh();
    });
    $('files-cancel')?.addEventListener('click', () => this.cancel());
    $('files-close')?.addEventListener('click', () => this.dialog?.close());
    this.picker?.addEventListener('change', () => this.choose());
  }

  command(c) {
    this.send({ t: 'cmd', list: [JSON.stringify({ ...c, t: 'files' })] });
  }

  refresh() {
    this.asked = this.path.value;
    this.command({ op: 'list', path: this.path.value });
  }

  join(name) {
    return joinPath(this.path.value, name);
  }

  show(text) {
    this.progress.textContent = text;
  }

  download(name) {
    if (this.job) return;
    this.job = { id: this.serial++, upload: false, name };
    this.command({ op: 'download', id: this.job.id, path: this.join(name) });
    this.show('準備下載…');
  }

  choose() {
    const file = this.picker.files?.[0];
    this.picker.value = '';
    if (!file || this.job) return;
    if (file.size > MAX_UPLOAD) {
      this.toast('網頁傳檔單檔上限為 256 MiB');
      return;
    }
    if (!confirm(`將「${file.name}」上傳到 ${this.path.value}？同名檔案會覆蓋。`)) return;
    this.job = { id: this.serial++, upload: true, name: file.name };
    this.send({ t: 'upload', id: this.job.id, path: this.path.value, file });
    this.show('等待遠端接受上傳…');
  }

  rebuild(entries) {
    const compare = (a, b) => String(a.name).localeCompare(String(b.name));
    const dirs = entries.filter((e) => e.directory).sort(compare);
    const files = entries.filter((e) => !e.directory).sort(compare);
    const buttons = [...dirs, ...files].map((e) => {
      const b = this.doc.createElement('button');
      b.type = 'button';
      b.className = 'secondary';
      b.textContent = e.directory ? `📁 ${e.name}` : `↓ ${e.name} (${grouping(e.size)} bytes)`;
      b.addEventListener('click', () => {
        if (e.directory) {
          this.path.value = this.join(e.name);
          this.refresh();
        } else if (!this.job) {
          this.download(e.name);
        }
      });
      return b;
    });
    this.list.replaceChildren(...buttons);
  }

  event(e) {
    switch (e.kind) {
      case 'directory':
        // A listing that arrives after the user has typed another folder
        // would overwrite what they typed; it is dropped, and their folder
        // is listed when they ask for it.
        if (this.asked !== null && this.path.value !== this.asked) return;
        this.path.value = e.path;
        this.rebuild(e.entries ?? []);
        return;
      case 'error':
        this.toast(e.message);
        this.show(e.message);
        if (this.job && e.id === this.job.id) this.cancel();
        return;
      default:
        break;
    }
    if (!this.job || e.id !== this.job.id) return;
    if (e.kind === 'progress') {
      this.show(`${this.job.upload ? '上傳' : '下載'}：${grouping(e.transferred)} / ${grouping(e.total)} bytes`);
    } else if (e.kind === 'done') {
      if (!this.job.upload) this.save(this.job);
      this.job = null;
      this.show('傳送完成');
      this.refresh();
    }
  }

  cancel() {
    if (!this.job) return;
    const { id } = this.job;
    this.job = null;
    this.send({ t: 'cancel-file', id });
  }

  disconnect() {
    this.job = null;
    this.show('連線已中斷，請重新傳送');
  }
}
