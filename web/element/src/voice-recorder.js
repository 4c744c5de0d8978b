// Dictation's transport: microphone audio as 16-bit PCM blocks over a WebSocket to the voice
// service, and the service's transcriptions, statuses and errors handed back through callbacks.

export const SAMPLE_RATE = 16000;
export const BLOCK_SIZE = 4096;
const CONNECT_TIMEOUT_MS = 5000;

const MICROPHONE = {
  audio: { channelCount: 1, sampleRate: SAMPLE_RATE, echoCancellation: true, noiseSuppression: true },
};

// The voice service beside the page; a page served over HTTPS needs the secure scheme.
export function defaultVoiceUrl(location = window.location) {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${location.host}/ws/voice`;
}

// Clamped to [-1, 1]; negatives scale by 32768 and the rest by 32767 so both ends fit. Storing in
// an Int16Array truncates towards zero and turns NaN into 0.
export function toPcm16(samples) {
  const out = new Int16Array(samples.length);
  for (let i = 0; i < samples.length; i++) {
    const x = Math.max(-1, Math.min(1, samples[i]));
    out[i] = x < 0 ? x * 32768 : x * 32767;
  }
  return out;
}

function stopTracks(stream) {
  for (const track of stream.getTracks()) track.stop();
}

export class VoiceRecorder {
  constructor({
    wsUrl = defaultVoiceUrl(),
    onTranscription = () => {},
    onStatusChange = () => {},
    onError = (message) => console.error('Voice error:', message),
  } = {}) {
    this.wsUrl = wsUrl;
    this.onTranscription = onTranscription;
    this.onStatusChange = onStatusChange;
    this.onError = onError;
    this.ws = null;
    this.audioContext = null;
    this.mediaStream = null;
    this.processor = null;
    this.isRecording = false;
    this.mode = 'transcribe';
    this.style = '';
    this._source = null;
    // Every cleanup starts a new attempt, so a start still waiting on the browser gives up.
    this._attempt = 0;
    this._starting = null;
  }

  async start(context = '') {
    if (this.isRecording || this._starting !== null) return;
    const attempt = ++this._attempt;
    this._starting = attempt;
    try {
      if (!(await this._begin(attempt, context))) return;
      this.isRecording = true;
      this.onStatusChange('recording', 'Recording...');
    } catch (err) {
      if (attempt !== this._attempt) return;
      // The second argument says whether the voice service never answered.
      this.onError(err?.message || 'Failed to start recording', { unreachable: Boolean(err?.unreachable) });
      this.stop();
    } finally {
      if (this._starting === attempt) this._starting = null;
    }
  }

  stop() {
    this._send({ type: 'stop' });
    this.cleanup();
    this.isRecording = false;
    this.onStatusChange('idle', 'Stopped');
  }

  cleanup() {
    this._attempt++;
    this._starting = null;
    if (this.processor) {
      this.processor.onaudioprocess = null;
      this.processor.disconnect();
    }
    this._source?.disconnect();
    this.audioContext?.close().catch(() => {});
    if (this.mediaStream) stopTracks(this.mediaStream);
    this.ws?.close();
    this.ws = null;
    this.audioContext = null;
    this.mediaStream = null;
    this.processor = null;
    this._source = null;
  }

  setMode(mode) {
    this.mode = mode;
  }

  setStyle(style) {
    this.style = style;
    this._send({ type: 'config', style });
  }

  // False when a cleanup overtook this attempt; whatever it acquired is released.
  async _begin(attempt, context) {
    const stream = await navigator.mediaDevices.getUserMedia(MICROPHONE);
    if (attempt !== this._attempt) {
      stopTracks(stream);
      return false;
    }
    this.mediaStream = stream;
    const AudioContextClass = window.AudioContext || window.webkitAudioContext;
    this.audioContext = new AudioContextClass({ sampleRate: SAMPLE_RATE });
    await this._connect();
    if (attempt !== this._attempt) return false;
    this._send({ type: 'start', context, mode: this.mode });
    if (this.style) this._send({ type: 'config', style: this.style });
    this._source = this.audioContext.createMediaStreamSource(stream);
    this.processor = this.audioContext.createScriptProcessor(BLOCK_SIZE, 1, 1);
    this.processor.onaudioprocess = (event) => this._sendBlock(event.inputBuffer.getChannelData(0));
    this._source.connect(this.processor);
    // The node only runs while connected to an output; what it writes there is silence.
    this.processor.connect(this.audioContext.destination);
    return true;
  }

  _connect() {
    return new Promise((resolve, reject) => {
      const ws = new WebSocket(this.wsUrl);
      this.ws = ws;
      const timer = setTimeout(() => {
        if (ws.readyState !== WebSocket.CONNECTING) return;
        ws.close();
        reject(Object.assign(new Error('WebSocket connection timeout'), { unreachable: true }));
      }, CONNECT_TIMEOUT_MS);
      ws.onopen = () => {
        clearTimeout(timer);
        resolve();
      };
      ws.onerror = () => {
        clearTimeout(timer);
        reject(Object.assign(new Error('WebSocket connection failed'), { unreachable: true }));
      };
      ws.onmessage = (event) => {
        if (this.ws === ws) this._receive(event.data);
      };
      ws.onclose = () => this._closed(ws);
    });
  }

  _closed(ws) {
    if (this.ws !== ws || !this.isRecording) return;
    this.isRecording = false;
    this.cleanup();
    this.onStatusChange('idle', 'Disconnected');
  }

  _receive(data) {
    let message;
    try {
      // A binary message arrives as a Blob, reads as "[object Blob]" and fails like other non-JSON text.
      message = JSON.parse(data);
    } catch (err) {
      console.error('Failed to parse server message:', err.message);
      return;
    }
    if (message?.type === 'transcription') {
      this.onTranscription(message.text, message.is_final);
    } else if (message?.type === 'status') {
      this.onStatusChange(message.state, message.message);
    } else if (message?.type === 'error') {
      this.onError(message.message);
      if (message.recoverable !== true) this.stop();
    }
  }

  _send(message) {
    if (this.ws?.readyState === WebSocket.OPEN) this.ws.send(JSON.stringify(message));
  }

  _sendBlock(samples) {
    if (!this.isRecording || this.ws?.readyState !== WebSocket.OPEN) return;
    this.ws.send(toPcm16(samples).buffer);
  }
}
