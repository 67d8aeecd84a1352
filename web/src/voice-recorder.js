// Voice input: VoiceRecorder captures the microphone, streams it as 16-bit PCM
// over a WebSocket to a transcription service and hands the service's
// transcriptions, status reports and errors to its owner through three
// callbacks. Both editor elements use this module: insertTranscription,
// dictationContext and recordingAfter carry the dictation rules they share,
// VoiceDictation is the bundled element's whole dictation.
import { emitEvent } from './element-common.js';

// Samples per block and per binary frame: 256 ms at 16 kHz, 8,192 bytes.
export const BLOCK_SAMPLES = 4096;
export const SAMPLE_RATE = 16000;
export const CONNECT_TIMEOUT_MS = 5000;

const littleEndianPlatform = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;

// Converts one block of float samples into signed 16-bit little-endian PCM in
// one pass: clamp to [-1, 1]; negatives scale by 32,768, the rest by 32,767;
// the product is truncated toward zero (the Int16Array store does that).
export function floatTo16BitPCM(input) {
  const out = new Int16Array(input.length);
  for (let i = 0; i < input.length; i++) {
    const s = Math.max(-1, Math.min(1, input[i]));
    out[i] = s < 0 ? s * 0x8000 : s * 0x7fff;
  }
  if (!littleEndianPlatform) {
    const view = new DataView(out.buffer);
    for (let i = 0; i < out.length; i++) view.setInt16(i * 2, out[i], true);
  }
  return out;
}

export class VoiceRecorder {
  constructor(options = {}) {
    // The default address always uses "ws:", whatever scheme the page came over.
    this.wsUrl = options.wsUrl || `ws://${window.location.host}/ws/voice`;
    this.onTranscription = options.onTranscription || (() => {});
    this.onStatusChange = options.onStatusChange || (() => {});
    this.onError = options.onError || ((message) => console.error('Voice error:', message));
    this.ws = null;
    this.audioContext = null;
    this.mediaStream = null;
    this.processor = null;
    this.isRecording = false;
    this.mode = 'transcribe';
    this.style = '';
    this._source = null;
    this._starting = false;
    // Bumped by every release, so a start that was under way notices that it
    // has been overtaken and gives back what it acquired without reporting.
    this._generation = 0;
    this._connectTimer = null;
    this._abortConnect = null;
  }

  // Starts a recording; settles once recording has begun or the start failed.
  // A start while one runs or is still under way does nothing, so there are
  // never two microphones or two connections.
  async start(context = '') {
    if (this.isRecording || this._starting) return;
    this._starting = true;
    const generation = this._generation;
    const current = () => generation === this._generation;
    try {
      const stream = await navigator.mediaDevices.getUserMedia({
        audio: {
          channelCount: 1,
          sampleRate: SAMPLE_RATE,
          echoCancellation: true,
          noiseSuppression: true,
        },
      });
      if (!current()) {
        stream.getTracks().forEach((t) => t.stop());
        return;
      }
      this.mediaStream = stream;

      const Context = window.AudioContext || window.webkitAudioContext;
      this.audioContext = new Context({ sampleRate: SAMPLE_RATE });

      await this.connectWebSocket();
      if (!current()) return;

      // Member order of both messages is part of the protocol.
      this._send({ type: 'start', context, mode: this.mode });
      if (this.style) this._send({ type: 'config', style: this.style });

      const source = this.audioContext.createMediaStreamSource(stream);
      const processor = this.audioContext.createScriptProcessor(BLOCK_SAMPLES, 1, 1);
      processor.onaudioprocess = (event) => this._sendBlock(event.inputBuffer.getChannelData(0));
      source.connect(processor);
      processor.connect(this.audioContext.destination);
      this._source = source;
      this.processor = processor;

      this.isRecording = true;
      this.onStatusChange('recording', 'Recording...');
    } catch (err) {
      if (!current()) return;
      this.onError((err && err.message) || 'Failed to start recording');
      this.stop();
    } finally {
      if (current()) this._starting = false;
    }
  }

  // Sends "stop" when connected, releases everything and reports "idle"; also
  // when nothing runs, in which case it only reports.
  stop() {
    if (this.ws && this.ws.readyState === WebSocket.OPEN) this._send({ type: 'stop' });
    this.cleanup();
    this.isRecording = false;
    this.onStatusChange('idle', 'Stopped');
  }

  // Releases microphone, audio graph and connection without any report. The
  // connection's handlers are detached first, so nothing the service sends
  // afterwards reaches the owner.
  cleanup() {
    this._generation++;
    this._starting = false;
    this.isRecording = false;
    if (this.processor) {
      this.processor.onaudioprocess = null;
      this.processor.disconnect();
    }
    if (this._source) this._source.disconnect();
    if (this.audioContext) {
      try {
        this.audioContext.close().catch(() => {});
      } catch {
        // Closing an already closed context is not a fault here.
      }
    }
    if (this.mediaStream) this.mediaStream.getTracks().forEach((t) => t.stop());
    if (this._connectTimer !== null) clearTimeout(this._connectTimer);
    // A connection still being opened fails, so the start waiting on it settles.
    if (this._abortConnect) this._abortConnect(new Error('Recording released'));
    if (this.ws) {
      const ws = this.ws;
      ws.onopen = ws.onmessage = ws.onerror = ws.onclose = null;
      ws.close();
    }
    this.processor = null;
    this._source = null;
    this.audioContext = null;
    this.mediaStream = null;
    this.ws = null;
    this._connectTimer = null;
    this._abortConnect = null;
  }

  // Stored for the next start; a running recording keeps its mode.
  setMode(mode) {
    this.mode = mode;
  }

  // Stored, and sent at once when the connection is open (an empty style too).
  setStyle(style) {
    this.style = style;
    if (this.ws && this.ws.readyState === WebSocket.OPEN) this._send({ type: 'config', style });
  }

  // Opens the connection. Resolves on open; rejects on an error before open
  // ("WebSocket connection failed") or when still connecting after 5,000 ms
  // ("WebSocket connection timeout"). A browser that refuses the address
  // outright rejects with its own message.
  connectWebSocket() {
    return new Promise((resolve, reject) => {
      const ws = new WebSocket(this.wsUrl);
      this.ws = ws;
      const timer = setTimeout(() => {
        if (ws.readyState === WebSocket.CONNECTING) {
          reject(new Error('WebSocket connection timeout'));
          ws.close();
        }
      }, CONNECT_TIMEOUT_MS);
      this._connectTimer = timer;
      this._abortConnect = reject;
      ws.onopen = () => {
        clearTimeout(timer);
        resolve();
      };
      ws.onmessage = (event) => {
        let message;
        try {
          message = JSON.parse(event.data);
        } catch (err) {
          console.error('Failed to parse server message:', err);
          return;
        }
        this.handleServerMessage(message);
      };
      // Settling an already settled promise does nothing, so an error after
      // open changes nothing.
      ws.onerror = () => reject(new Error('WebSocket connection failed'));
      ws.onclose = () => {
        clearTimeout(timer);
        if (this.ws !== ws || !this.isRecording) return;
        this.isRecording = false;
        this.onStatusChange('idle', 'Disconnected');
        this.cleanup();
      };
    });
  }

  // Dispatches one parsed service message; unknown types are ignored.
  handleServerMessage(message) {
    if (!message || typeof message !== 'object') return;
    switch (message.type) {
      case 'transcription':
        this.onTranscription(message.text, message.is_final);
        break;
      case 'status':
        this.onStatusChange(message.state, message.message);
        break;
      case 'error':
        this.onError(message.message);
        if (message.recoverable !== true) this.stop();
        break;
      default:
        break;
    }
  }

  _send(message) {
    this.ws.send(JSON.stringify(message));
  }

  // Blocks that arrive while not recording or not connected are dropped.
  _sendBlock(samples) {
    if (!this.isRecording || !this.ws || this.ws.readyState !== WebSocket.OPEN) return;
    this.ws.send(floatTo16BitPCM(samples).buffer);
  }
}

// Inserts a final transcription at the cursor of a CodeMirror 5 editor: one
// space first when the cursor is not at the start of its line and the
// character before it is not a space; then the cursor goes after the text on
// the same line and the editor takes the focus. Blank text is ignored.
export function insertTranscription(editor, text) {
  if (!editor || typeof text !== 'string' || text.trim() === '') return false;
  const cursor = editor.getCursor();
  const before = cursor.ch > 0 ? editor.getLine(cursor.line).charAt(cursor.ch - 1) : '';
  const needsSpace = cursor.ch > 0 && before !== ' ' && before !== '\n';
  const insert = needsSpace ? ' ' + text : text;
  editor.replaceRange(insert, cursor);
  editor.setCursor({ line: cursor.line, ch: cursor.ch + insert.length });
  editor.focus();
  return true;
}

// The first 1,000 characters (UTF-16 code units) of the editor's text: the
// context a recording starts with.
export function dictationContext(text) {
  return text.slice(0, 1000);
}

// Whether the owner regards a recording as running after a status report:
// "recording" starts it, "idle" ends it, other states leave it as it was.
export function recordingAfter(state, wasRecording) {
  if (state === 'recording') return true;
  if (state === 'idle') return false;
  return wasRecording;
}

// Voice input for an editor element without a status bar of its own: owns a
// recorder, inserts final transcriptions into the element's editor, and
// dispatches `voice-state-change` on the element after every status report
// and `voice-error` (detail `message`) after every failure.
export class VoiceDictation {
  // host: the element that dispatches the events; getEditor: returns its
  // CodeMirror instance or null; options: passed to the recorder (wsUrl).
  constructor(host, getEditor, options = {}) {
    this._host = host;
    this._getEditor = getEditor;
    this._isRecording = false;
    this._recorder = new VoiceRecorder({
      ...options,
      onTranscription: (text, isFinal) => {
        if (isFinal) insertTranscription(this._getEditor(), text);
      },
      onStatusChange: (state, message) => {
        this._isRecording = recordingAfter(state, this._isRecording);
        emitEvent(this._host, 'voice-state-change', { state, message, isRecording: this._isRecording });
      },
      // Every failure (no microphone, no service, a service error) is also
      // sent as `voice-error`, so the page can show it.
      onError: (message) => {
        if (options.onError) options.onError(message);
        else console.error('Voice error:', message);
        emitEvent(this._host, 'voice-error', { message: String(message ?? '') });
      },
    });
  }

  get isRecording() {
    return this._isRecording;
  }

  get recorder() {
    return this._recorder;
  }

  // Stops a running recording, or starts one with the first 1,000 characters
  // of the editor's text as context.
  toggle() {
    if (this._isRecording) {
      this._recorder.stop();
      return Promise.resolve();
    }
    const editor = this._getEditor();
    return this._recorder.start(dictationContext(editor ? editor.getValue() : ''));
  }

  // Releases microphone and connection without a report (element removed).
  release() {
    this._recorder.cleanup();
    this._isRecording = false;
  }
}
