export {
  voiceSupported, startCapture, warmUpVoice, ensureVoiceConnection, recognise, resampleLinear,
  recognitionRequest, finishRecording, captureErrorText, createVoiceClient,
  type CaptureHandle, type VoiceSocket, type VoiceClient,
} from './client';
