// The page's bridge to the program, injected before any page script runs.
//
//   pemvo.invoke(command, args)  -> Promise of the command's result; rejected
//                                   with the command's failure text
//   new pemvo.Channel()          -> pass it as a command argument; the program's
//                                   messages arrive at channel.onmessage in the
//                                   order sent (JSON values, or ArrayBuffers
//                                   for binary messages such as video)
//
// Channels are long polls on the IPC scheme: each answer carries every
// message queued since the last one, each as a kind byte (0 JSON text,
// 1 binary), a 32-bit little-endian length and the bytes.
(() => {
  'use strict';
  if (window.pemvo) return;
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
      for (;;) {
        let body;
        try {
          const response = await fetch(`${IPC}/channel/${this.id}`, { cache: 'no-store' });
          if (!response.ok) return;  // the program has closed this channel
          body = await response.arrayBuffer();
        } catch (e) {
          return;
        }
        const view = new DataView(body);
        let at = 0;
        while (at + 5 <= body.byteLength) {
          const kind = view.getUint8(at);
          const length = view.getUint32(at + 1, true);
          const bytes = body.slice(at + 5, at + 5 + length);
          at += 5 + length;
          try {
            this.onmessage(kind === 0 ? JSON.parse(decoder.decode(bytes)) : bytes);
          } catch (e) {
            console.error(e);
          }
        }
      }
    }
  }

  Object.defineProperty(window, 'pemvo', {
    value: Object.freeze({ invoke, Channel }),
    writable: false,
    configurable: false,
  });
})();
