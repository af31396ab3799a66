package com.vela.rtc.test;

/** Records every frame of the five audio positions with the thread it came on. */
public class RecordingAudioObserver extends FrameRecorder<RecordingAudioObserver.Frame> {
    /** One observed frame. */
    public static final class Frame {
        public final String method;
        public final String uid;
        public final byte[] data;
        public final int samples;
        public final int bytesPerSample;
        public final int channels;
        public final int samplesPerSec;
        public final long timestamp;
        public final String thread;

        Frame(String method, String uid, byte[] data, int samples, int bytesPerSample, int channels,
                int samplesPerSec, long timestamp) {
            this.method = method;
            this.uid = uid;
            this.data = data;
            this.samples = samples;
            this.bytesPerSample = bytesPerSample;
            this.channels = channels;
            this.samplesPerSec = samplesPerSec;
            this.timestamp = timestamp;
            this.thread = Thread.currentThread().getName();
        }
    }

    /** Run after each frame is recorded, on the frame's thread (may be null). */
    public volatile Runnable hook;

    public void onCapturedAudioFrame(byte[] data, int samples, int bytesPerSample, int channels, int samplesPerSec,
            long timestamp) {
        record(new Frame("onCapturedAudioFrame", null, data, samples, bytesPerSample, channels, samplesPerSec,
                timestamp));
    }

    public void onProcessCapturedAudioFrame(byte[] data, int samples, int bytesPerSample, int channels,
            int samplesPerSec, long timestamp) {
        record(new Frame("onProcessCapturedAudioFrame", null, data, samples, bytesPerSample, channels,
                samplesPerSec, timestamp));
    }

    public void onPublishAudioFrame(byte[] data, int samples, int bytesPerSample, int channels, int samplesPerSec,
            long timestamp) {
        record(new Frame("onPublishAudioFrame", null, data, samples, bytesPerSample, channels, samplesPerSec,
                timestamp));
    }

    public void onPlaybackAudioFrame(byte[] data, int samples, int bytesPerSample, int channels, int samplesPerSec,
            long timestamp) {
        record(new Frame("onPlaybackAudioFrame", null, data, samples, bytesPerSample, channels, samplesPerSec,
                timestamp));
    }

    public void onRemoteUserAudioFrame(String uid, byte[] data, int samples, int bytesPerSample, int channels,
            int samplesPerSec, long timestamp) {
        record(new Frame("onRemoteUserAudioFrame", uid, data, samples, bytesPerSample, channels, samplesPerSec,
                timestamp));
    }

    private void record(Frame frame) {
        add(frame);
        Runnable h = hook;
        if (h != null) {
            h.run();
        }
    }

    /** Declared here too for its return type, which native callers name in the signature they look up. */
    @Override
    public Frame last() {
        return super.last();
    }
}
