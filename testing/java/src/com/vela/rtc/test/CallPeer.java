package com.vela.rtc.test;

import static com.vela.rtc.test.PeerLines.emit;

import com.vela.rtc.JoinConfig;
import com.vela.rtc.VelaRtcEngineNative;
import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.util.concurrent.atomic.AtomicBoolean;

/**
 * One engine in a JVM of its own on the call stage: it pushes a tone (its device's capture muted) and I420 frames
 * from Java, publishes and subscribes everything, and reports what its frame observers see on standard output.
 * Arguments: user, scheduling URL, token, CA, work folder, extras, channel, application, tone in Hz, the
 * frequencies its remote readings measure (comma-separated Hz). Commands (answered "r &lt;result&gt;"): "join",
 * "quit". Events:
 * "ev join:&lt;r&gt;", "ev online:&lt;uid&gt;", each half second of a remote user's audio
 * "ev rtone:&lt;uid&gt;:&lt;reading&gt;" (ToneMeter), and every 25th frame of
 * a kind "ev raudio:&lt;uid&gt;:&lt;bytes&gt;:&lt;crossings&gt;" (zero crossings of the first channel in 10 ms),
 * "ev laudio:&lt;method&gt;:&lt;bytes&gt;", "ev rvideo:&lt;uid&gt;:&lt;track&gt;:&lt;w&gt;x&lt;h&gt;:&lt;bytes&gt;:&lt;strides&gt;:&lt;offsets&gt;"
 * (strides and offsets comma-separated).
 */
public final class CallPeer {
    static final int RATE = 48000;
    static final int SAMPLES = RATE / 100;
    static final int WIDTH = 320;
    static final int HEIGHT = 240;
    /** Samples per channel of one remote-tone reading: half a second at 48 kHz, in 50 ms blocks. */
    static final int TONE_WINDOW = RATE / 2;
    static final int TONE_BLOCK = RATE / 20;
    /** The pushed tone's peak: 0.73 of full scale. */
    static final double TONE_PEAK = 24000;

    private CallPeer() {}

    /** The audio observer: counts each kind and reports every 25th frame. */
    public static final class Audio {
        private final double[] listenHz;
        private final java.util.Map<String, ToneMeter> meters = new java.util.HashMap<>();
        private int remote;
        private int local;
        private int playback;

        Audio(double[] listenHz) {
            this.listenHz = listenHz;
        }

        public synchronized void onRemoteUserAudioFrame(String uid, byte[] data, int samples, int bytesPerSample,
                int channels, int samplesPerSec, long timestamp) {
            if (remote++ % 25 == 0) {
                emit("ev raudio:" + uid + ":" + data.length + ":" + crossings(data, channels));
            }
            ToneMeter meter = meters.computeIfAbsent(uid, u -> new ToneMeter(listenHz, TONE_WINDOW, TONE_BLOCK));
            String reading = meter.add(data, channels, samplesPerSec);
            if (reading != null) {
                emit("ev rtone:" + uid + ":" + reading);
            }
        }

        private synchronized void local(String method, byte[] data) {
            if (local++ % 25 == 0) {
                emit("ev laudio:" + method + ":" + data.length);
            }
        }

        public void onCapturedAudioFrame(byte[] data, int samples, int bytesPerSample, int channels,
                int samplesPerSec, long timestamp) {
            local("onCapturedAudioFrame", data);
        }

        public void onProcessCapturedAudioFrame(byte[] data, int samples, int bytesPerSample, int channels,
                int samplesPerSec, long timestamp) {
            local("onProcessCapturedAudioFrame", data);
        }

        public void onPublishAudioFrame(byte[] data, int samples, int bytesPerSample, int channels,
                int samplesPerSec, long timestamp) {
            local("onPublishAudioFrame", data);
        }

        public synchronized void onPlaybackAudioFrame(byte[] data, int samples, int bytesPerSample, int channels,
                int samplesPerSec, long timestamp) {
            if (playback++ % 25 == 0) {
                emit("ev playback:" + data.length + ":" + crossings(data, channels));
            }
        }
    }

    /** The video observer: every 25th remote frame with its size. */
    public static final class Video {
        private int remote;

        public int onGetVideoFormatPreference() {
            return 0;
        }

        public boolean onCaptureVideoFrame(int track, byte[] data, int pixelFormat, int width, int height,
                int stride0, int stride1, int stride2, int offset0, int offset1, int offset2, int rotation,
                long timestamp) {
            return true;
        }

        public synchronized boolean onRemoteVideoFrame(String uid, int track, byte[] data, int pixelFormat,
                int width, int height, int stride0, int stride1, int stride2, int offset0, int offset1, int offset2,
                int rotation, long timestamp) {
            if (remote++ % 25 == 0) {
                emit("ev rvideo:" + uid + ":" + track + ":" + width + "x" + height + ":" + data.length + ":" + stride0
                        + "," + stride1 + "," + stride2 + ":" + offset0 + "," + offset1 + "," + offset2);
            }
            return true;
        }

        public boolean onPreEncodeVideoFrame(int track, byte[] data, int pixelFormat, int width, int height,
                int stride0, int stride1, int stride2, int offset0, int offset1, int offset2, int rotation,
                long timestamp) {
            return true;
        }
    }

    /** Zero crossings of the first channel of 16-bit interleaved samples. */
    static int crossings(byte[] data, int channels) {
        int n = 0;
        short prev = 0;
        int step = 2 * Math.max(channels, 1);
        for (int i = 0; i + 1 < data.length; i += step) {
            short v = (short) ((data[i] & 0xff) | (data[i + 1] << 8));
            if (i > 0 && (prev < 0) != (v < 0)) {
                n++;
            }
            prev = v;
        }
        return n;
    }

    public static void main(String[] args) throws Exception {
        final String user = args[0];
        Stage.preparePeer(args[4], user, args[3]);
        final long h = VelaRtcEngineNative.create(args[5]);
        final String channel = args[6];
        final int hz = Integer.parseInt(args[8]);
        final double[] listenHz = java.util.Arrays.stream(args[9].split(",")).mapToDouble(Double::parseDouble)
                .toArray();
        VelaRtcEngineNative.setListener(h, new PeerLines.JoinEvents());
        VelaRtcEngineNative.setVideoEncoderConfiguration(h, WIDTH, HEIGHT, 15, 0, 0, 0, 400);
        // The pushed tone goes alone: both test devices capture the same 440 Hz, which each one's echo canceller
        // takes for an echo of the other's, and on a loaded machine it then suppressed the speaker's whole capture,
        // the pushed tone with it, for up to a quarter second.
        final int muted = Stage.muteRecordedData(h, true);
        emit("setup " + muted + " " + VelaRtcEngineNative.setExternalVideoSource(h, true, 1) + " "
                + VelaRtcEngineNative.setExternalAudioSource(h, true, RATE, 2) + " "
                + VelaRtcEngineNative.registerAudioFrameObserver(h, new Audio(listenHz)) + " "
                + VelaRtcEngineNative.registerVideoFrameObserver(h, new Video()) + " "
                // Captured, processed, published, played and remote users' audio; remote video.
                + VelaRtcEngineNative.enableAudioFrameObserver2(h, true, 1 | 2 | 4 | 8 | 16) + " "
                + VelaRtcEngineNative.enableVideoFrameObserver(h, true, 2) + " "
                + VelaRtcEngineNative.subscribeAllRemoteAudioStreams(h, true) + " "
                + VelaRtcEngineNative.subscribeAllRemoteVideoStreams(h, true) + " "
                + VelaRtcEngineNative.publishLocalAudioStream(h, true) + " "
                + VelaRtcEngineNative.publishLocalVideoStream(h, true));
        final AtomicBoolean running = new AtomicBoolean(true);
        Thread audio = new Thread(() -> {
            long next = System.nanoTime();
            byte[] block = new byte[SAMPLES * 4];
            for (long n = 0; running.get(); n++) {
                for (int i = 0; i < SAMPLES; i++) {
                    short v = (short) (Math.sin(2 * Math.PI * hz * (double) (n * SAMPLES + i) / RATE) * TONE_PEAK);
                    for (int c = 0; c < 2; c++) {
                        block[(i * 2 + c) * 2] = (byte) v;
                        block[(i * 2 + c) * 2 + 1] = (byte) (v >> 8);
                    }
                }
                VelaRtcEngineNative.pushExternalAudioFrame(h, block, 2, SAMPLES, 2, RATE, n * 10);
                next += 10_000_000L;
                sleepUntil(next);
            }
        }, "tone-pusher");
        Thread video = new Thread(() -> {
            long next = System.nanoTime();
            byte[] frame = new byte[WIDTH * HEIGHT * 3 / 2];
            int[] strides = {WIDTH, WIDTH / 2, WIDTH / 2};
            for (long n = 0; running.get(); n++) {
                for (int i = 0; i < WIDTH * HEIGHT; i++) {
                    frame[i] = (byte) ((i % WIDTH + n * 4) & 0xff);
                }
                java.util.Arrays.fill(frame, WIDTH * HEIGHT, frame.length, (byte) 128);
                VelaRtcEngineNative.pushExternalVideoFrame(h, 0, WIDTH, HEIGHT, 0, 3, strides, frame, n * 66, 1);
                next += 66_000_000L;
                sleepUntil(next);
            }
        }, "video-pusher");
        audio.start();
        video.start();
        emit("ready");
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
        for (String line; (line = in.readLine()) != null;) {
            String cmd = line.trim();
            if (cmd.equals("join")) {
                emit("r " + VelaRtcEngineNative.joinChannel(h,
                        new JoinConfig(channel, user, args[7], args[2], args[1]), user));
            } else if (cmd.equals("quit")) {
                break;
            } else {
                emit("r " + Integer.MIN_VALUE);
            }
        }
        running.set(false);
        audio.join();
        video.join();
        VelaRtcEngineNative.destroy(h);
        emit("r 0");
    }

    static void sleepUntil(long deadline) {
        long wait = deadline - System.nanoTime();
        if (wait > 0) {
            try {
                Thread.sleep(wait / 1_000_000L, (int) (wait % 1_000_000L));
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }
    }
}
