package com.vela.rtc.test;

import java.util.ArrayList;
import java.util.List;

/** Records every frame of the five audio positions with the thread it came on. */
public class RecordingAudioObserver {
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

    private final List<Frame> frames = new ArrayList<>();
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
        synchronized (frames) {
            frames.add(frame);
            frames.notifyAll();
        }
        Runnable h = hook;
        if (h != null) {
            h.run();
        }
    }

    public int count() {
        synchronized (frames) {
            return frames.size();
        }
    }

    /** The last frame, or null. */
    public Frame last() {
        synchronized (frames) {
            return frames.isEmpty() ? null : frames.get(frames.size() - 1);
        }
    }

    public List<Frame> frames() {
        synchronized (frames) {
            return new ArrayList<>(frames);
        }
    }

    /** Waits until at least n frames arrived; false on timeout. */
    public boolean awaitCount(int n, long timeoutMs) throws InterruptedException {
        long end = System.currentTimeMillis() + timeoutMs;
        synchronized (frames) {
            while (frames.size() < n) {
                long left = end - System.currentTimeMillis();
                if (left <= 0) {
                    return false;
                }
                frames.wait(left);
            }
            return true;
        }
    }
}
