// The page's bridge to the program, injected before any page script runs.
//
//   pemvo.invoke(command, args)  -> Promise of the command's result; rejected
//                                   with the command's failure text
//   new pemvo.Channel()          -> pass it as a command argument; the program's
//                                   messages arrive at channel.onmessage in the
//                                   order sent (JSON values, or ArrayBuffers
//                                   for binary messages such as video)
//   pemvo.drawChangedAreas       -> true when video is best drawn a changed
//                                   area at a time (see below)
//
// Channels are long polls on the IPC scheme: an answer stays open and carries
// messages as they are sent, each a kind byte (0 JSON text, 1 binary), a
// 32-bit little-endian length and the bytes; when it ends the page asks again,
// and a failed answer means the program has closed the channel.
(() => {
  'use strict';
  if (window.pemvo) return;
  // Whether the page draws only the part of a picture that changed: the
  // program turns it on as it injects this script (the line is rewritten)
  // when the view hands every repaint over in shared memory, at a cost that
  // grows with the area repainted.
  const drawChangedAreas = false;
  const IPC = 'pemvo-ipc://localhost';
  const decoder = new TextDecoder();
  let nextChannel = 1;

  function invoke(command, args) {
    const message = { cmd: String(command), args: JSON.stringify(args === undefined ? {} : args) };
    return window.webkit.messageHandlers.pemvo.postMessage(message).then((reply) => {
      const value = JSON.parse(reply.slice(1));
      if (reply[0] === '1') return value;
      throw value;
    });
  }

  class Channel {
    constructor() {
      this.id = nextChannel++;
      this.onmessage = () => {};
      this._polling = false;
    }
    toJSON() {
      this._start();
      return { __channel__: this.id };
    }
    _start() {
      if (this._polling) return;
      this._polling = true;
      this._poll();
    }
    async _poll() {
      // The message being read: its head, then its bytes.
      const head = new Uint8Array(5);
      let headFill = 0, kind = 0, message = null, fill = 0;
      for (;;) {
        let reader;
        try {
          const response = await fetch(`${IPC}/channel/${this.id}`, { cache: 'no-store' });
          if (!response.ok) return;  // the program has closed this channel
          reader = response.body.getReader();
        } catch (e) {
          return;
        }
        for (;;) {
          let chunk;
          try {
            chunk = await reader.read();
          } catch (e) {
            return;
          }
          if (chunk.done) break;
          const bytes = chunk.value;
          let at = 0;
          while (at < bytes.length) {
            if (message === null) {
              const k = Math.min(5 - headFill, bytes.length - at);
              head.set(bytes.subarray(at, at + k), headFill);
              headFill += k;
              at += k;
              if (headFill < 5) break;
              kind = head[0];
              message = new Uint8Array(new DataView(head.buffer).getUint32(1, true));
              fill = 0;
            }
            const k = Math.min(message.length - fill, bytes.length - at);
            message.set(bytes.subarray(at, at + k), fill);
            fill += k;
            at += k;
            if (fill < message.length) break;
            const done = message;
            message = null;
            headFill = 0;
            try {
              this.onmessage(kind === 0 ? JSON.parse(decoder.decode(done)) : done.buffer);
            } catch (e) {
              console.error(e);
            }
          }
        }
      }
    }
  }

  Object.defineProperty(window, 'pemvo', {
    value: Object.freeze({ invoke, Channel, drawChangedAreas }),
    writable: false,
    configurable: false,
  });
})();
