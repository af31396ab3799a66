package com.vela.rtc.test;

/** Counts frames and their bytes and keeps nothing, for long runs of frames. */
public class CountingAudioObserver {
    public volatile long frames;
    public volatile long bytes;

    private void count(byte[] data) {
        frames++;
        bytes += data.length;
    }

    public void onCapturedAudioFrame(byte[] data, int samples, int bytesPerSample, int channels, int samplesPerSec,
            long timestamp) {
        count(data);
    }

    public void onProcessCapturedAudioFrame(byte[] data, int samples, int bytesPerSample, int channels,
            int samplesPerSec, long timestamp) {
        count(data);
    }

    public void onPublishAudioFrame(byte[] data, int samples, int bytesPerSample, int channels, int samplesPerSec,
            long timestamp) {
        count(data);
    }

    public void onPlaybackAudioFrame(byte[] data, int samples, int bytesPerSample, int channels, int samplesPerSec,
            long timestamp) {
        count(data);
    }

    public void onRemoteUserAudioFrame(String uid, byte[] data, int samples, int bytesPerSample, int channels,
            int samplesPerSec, long timestamp) {
        count(data);
    }
}
