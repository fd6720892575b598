// The host's system sound: Opus packets decoded with AudioDecoder and played
// on a schedule that stays close to the clock. Sound is off at every start.

// Blocks that would start further ahead than this are dropped.
export const MAX_AHEAD = 0.3;
// A schedule that fell behind the clock starts again this far ahead.
export const RESTART_LEAD = 0.04;
// Decoder backlog (packets) beyond which everything queued is thrown away.
const MAX_QUEUE = 10;
// Each packet counts as 20 ms.
const PACKET_US = 20000;

function decodeBase64(text) {
  const s = atob(text);
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
}

export class RemoteAudio {
  constructor(command, toast, doc = document) {
    this.command = command;
    this.toast = toast;
    this.context = null;
    this.decoder = null;
    this.format = null;
    this.enabled = false;
    this.nextTime = 0;
    this.timestamp = 0;
    this.sources = new Set();
    this.button = doc.getElementById('b-audio');
    this.button?.addEventListener('click', () => this.click());
  }

  async click() {
    if (!this.enabled && typeof AudioDecoder === 'undefined') {
      this.toast('這個瀏覽器不支援聲音解碼，請使用新版 Chrome 或 Edge');
      return;
    }
    this.enabled = !this.enabled;
    if (this.enabled) {
      if (!this.context) this.context = new AudioContext({ latencyHint: 'interactive' });
      await this.context.resume();
      this.configure();
    } else {
      this.reset();
      if (this.context) await this.context.suspend();
    }
    this.label();
    this.connected();
  }

  label() {
    if (this.button) this.button.textContent = this.enabled ? '聲音：開' : '聲音：關';
  }

  connected() {
    this.command({ t: 'toggle', name: 'disable_audio', on: !this.enabled });
  }

  disconnect() {
    this.reset();
    this.format = null;
  }

  event(e) {
    switch (e.type) {
      case 'permission':
        if (e.name === 'audio' && e.enabled === false) {
          this.enabled = false;
          this.reset();
          this.label();
          this.toast('遠端目前無法提供系統聲音');
        }
        return;
      case 'audio_format':
        this.format = e;
        this.configure();
        return;
      case 'audio':
        this.packet(e.data);
        return;
      default:
        break;
    }
  }

  packet(data) {
    if (!this.enabled || !this.decoder || this.decoder.state !== 'configured') return;
    if (this.decoder.decodeQueueSize > MAX_QUEUE) {
      this.configure();
      return;
    }
    this.decoder.decode(new EncodedAudioChunk({ type: 'key', timestamp: this.timestamp, data: decodeBase64(data) }));
    this.timestamp += PACKET_US;
  }

  configure() {
    if (!this.enabled || !this.format || !this.context) return;
    this.reset();
    const decoder = new AudioDecoder({
      output: (block) => this.play(block),
      error: (err) => {
        this.toast(`聲音：${err.message}`);
        if (this.decoder === decoder) this.reset();
      },
    });
    this.decoder = decoder;
    try {
      decoder.configure({ codec: 'opus', sampleRate: this.format.sample_rate, numberOfChannels: this.format.channels });
    } catch (err) {
      this.enabled = false;
      this.reset();
      this.label();
      this.toast(`無法播放遠端聲音：${err.message}`);
    }
  }

  play(block) {
    try {
      if (!this.enabled || !this.context) return;
      const buffer = this.context.createBuffer(block.numberOfChannels, block.numberOfFrames, block.sampleRate);
      for (let ch = 0; ch < block.numberOfChannels; ch++) {
        const plane = new Float32Array(block.numberOfFrames);
        block.copyTo(plane, { planeIndex: ch, format: 'f32-planar' });
        buffer.copyToChannel(plane, ch);
      }
      const now = this.context.currentTime;
      if (this.nextTime > now + MAX_AHEAD) return;
      if (this.nextTime < now) this.nextTime = now + RESTART_LEAD;
      const source = this.context.createBufferSource();
      source.buffer = buffer;
      source.connect(this.context.destination);
      source.onended = () => this.sources.delete(source);
      this.sources.add(source);
      source.start(this.nextTime);
      this.nextTime += buffer.duration;
    } finally {
      block.close();
    }
  }

  reset() {
    if (this.decoder) {
      try {
        this.decoder.close();
      } catch {
        // already closed
      }
      this.decoder = null;
    }
    for (const s of this.sources) {
      try {
        s.stop();
      } catch {
        // never started or already ended
      }
    }
    this.sources.clear();
    this.nextTime = 0;
    this.timestamp = 0;
  }
}
