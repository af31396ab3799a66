package com.vela.rtc.test;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotEquals;

import com.vela.rtc.VelaRtcEngineNative;
import com.vela.rtc.VelaRtmClientImpl;
import org.junit.After;
import org.junit.Before;
import org.junit.Test;

/**
 * Faults of the arrays Java lends the engine: short arrays, non-positive counts, missing strides and sizes that
 * overflow 32 bits are refused with -1 before the engine sees them, while a frame that fits is the engine's.
 */
public class FrameFaultTest {
    static final int I420 = 0;
    static final int NV12 = 1;
    static final int NV21 = 2;
    static final int RGBA = 5;
    static final int MJPEG = 8;
    static final int REFUSED = -1;
    static final int ACCEPTED = 0;

    private long h;

    @Before
    public void createEngine() {
        h = VelaRtcEngineNative.create("{}");
        assertNotEquals(0, h);
    }

    @After
    public void destroyEngine() {
        VelaRtcEngineNative.destroy(h);
    }

    /** One pushed audio frame: the array's length and the record's counts. */
    static final class AudioRow {
        final String what;
        final byte[] data;
        final int bytesPerSample;
        final int samples;
        final int channels;
        final int result;

        AudioRow(String what, int length, int bytesPerSample, int samples, int channels, int result) {
            this.what = what;
            this.data = length < 0 ? null : new byte[length];
            this.bytesPerSample = bytesPerSample;
            this.samples = samples;
            this.channels = channels;
            this.result = result;
        }
    }

    @Test
    public void pushedAudioArraysMustHoldTheirFrame() {
        assertEquals(0, VelaRtcEngineNative.setExternalAudioSource(h, true, 48000, 2));
        AudioRow[] rows = {
            new AudioRow("10 ms stereo", 1920, 2, 480, 2, ACCEPTED),
            new AudioRow("a longer array", 4000, 2, 480, 2, ACCEPTED),
            new AudioRow("one byte short", 1919, 2, 480, 2, REFUSED),
            new AudioRow("one byte a sample, read as two", 960, 1, 480, 2, REFUSED),
            new AudioRow("no samples", 1920, 2, 0, 2, REFUSED),
            new AudioRow("negative samples", 1920, 2, -480, 2, REFUSED),
            new AudioRow("no channels", 1920, 2, 480, 0, REFUSED),
            new AudioRow("negative channels and samples", 1920, 2, -480, -2, REFUSED),
            new AudioRow("no bytes a sample", 1920, 0, 480, 2, REFUSED),
            new AudioRow("2^16 x 2^16 x 2, 0 in 32 bits", 16, 2, 65536, 65536, REFUSED),
            new AudioRow("2^30 x 2 x 2, 0 in 32 bits", 16, 2, 1 << 30, 2, REFUSED),
            new AudioRow("no array", -1, 2, 480, 2, REFUSED),
        };
        for (AudioRow r : rows) {
            assertEquals(r.what, r.result,
                    VelaRtcEngineNative.pushExternalAudioFrame(h, r.data, r.bytesPerSample, r.samples, r.channels,
                            48000, 1000));
        }
        assertEquals("no engine", REFUSED,
                VelaRtcEngineNative.pushExternalAudioFrame(0, new byte[1920], 2, 480, 2, 48000, 1000));
    }

    /** One pushed video frame. */
    static final class VideoRow {
        final String what;
        final int format;
        final int width;
        final int height;
        final int[] strides;
        final byte[] data;
        final int result;

        VideoRow(String what, int format, int width, int height, int[] strides, int length, int result) {
            this.what = what;
            this.format = format;
            this.width = width;
            this.height = height;
            this.strides = strides;
            this.data = length < 0 ? null : new byte[length];
            this.result = result;
        }
    }

    @Test
    public void pushedVideoArraysMustHoldTheirPlanes() {
        assertEquals(0, VelaRtcEngineNative.setExternalVideoSource(h, true, 1));
        final int i420 = 64 * 48 + 2 * 32 * 24;
        VideoRow[] rows = {
            new VideoRow("i420", I420, 64, 48, new int[] {64, 32, 32}, i420, ACCEPTED),
            new VideoRow("strides past the third are not read", I420, 64, 48, new int[] {64, 32, 32, -1, 0},
                    i420, ACCEPTED),
            new VideoRow("i420 one byte short", I420, 64, 48, new int[] {64, 32, 32}, i420 - 1, REFUSED),
            new VideoRow("one stride", I420, 64, 48, new int[] {64}, i420, REFUSED),
            new VideoRow("two strides", I420, 64, 48, new int[] {64, 32}, i420, REFUSED),
            new VideoRow("no strides", I420, 64, 48, new int[0], i420, REFUSED),
            new VideoRow("luma stride under the row", I420, 64, 48, new int[] {63, 32, 32}, i420, REFUSED),
            new VideoRow("chroma stride under the row", I420, 64, 48, new int[] {64, 32, 31}, i420, REFUSED),
            new VideoRow("padded i420, short for its strides", I420, 64, 48, new int[] {80, 40, 40}, i420,
                    REFUSED),
            new VideoRow("nv12", NV12, 64, 48, new int[] {64, 64}, i420, ACCEPTED),
            new VideoRow("nv21 short", NV21, 64, 48, new int[] {64, 64}, i420 - 1, REFUSED),
            new VideoRow("nv12 chroma row short", NV12, 64, 48, new int[] {64, 32}, i420, REFUSED),
            new VideoRow("rgba", RGBA, 32, 16, new int[] {128}, 128 * 16, ACCEPTED),
            new VideoRow("rgba stride a byte a pixel", RGBA, 32, 16, new int[] {32}, 128 * 16, REFUSED),
            new VideoRow("rgba short", RGBA, 32, 16, new int[] {128}, 128 * 16 - 1, REFUSED),
            new VideoRow("mjpeg has no planes to check", MJPEG, 32, 16, new int[] {128}, 4096, REFUSED),
            new VideoRow("unknown format", 42, 32, 16, new int[] {128}, 4096, REFUSED),
            new VideoRow("zero width", I420, 0, 48, new int[] {64, 32, 32}, i420, REFUSED),
            new VideoRow("negative height", I420, 64, -48, new int[] {64, 32, 32}, i420, REFUSED),
            new VideoRow("i420 of 2^32 luma bytes", I420, 65536, 65536, new int[] {65536, 32768, 32768}, 16,
                    REFUSED),
            new VideoRow("rgba of 2^32 bytes", RGBA, 32768, 32768, new int[] {131072}, 16, REFUSED),
            new VideoRow("no strides array", I420, 64, 48, null, i420, REFUSED),
            new VideoRow("no data array", I420, 64, 48, new int[] {64, 32, 32}, -1, REFUSED),
        };
        for (VideoRow r : rows) {
            assertEquals(r.what, r.result, VelaRtcEngineNative.pushExternalVideoFrame(h, r.format, r.width,
                    r.height, 0, 3, r.strides, r.data, 1000, 1));
        }
        assertEquals("no engine", REFUSED, VelaRtcEngineNative.pushExternalVideoFrame(0, I420, 64, 48, 0, 3,
                new int[] {64, 32, 32}, new byte[i420], 1000, 1));
    }

    @Test
    public void observersRegisterOnAWrapperAndPositionsReachTheEngine() {
        RecordingAudioObserver audio = new RecordingAudioObserver();
        RecordingVideoObserver video = new RecordingVideoObserver();
        for (int i = 0; i < 3; i++) {
            assertEquals(0, VelaRtcEngineNative.registerAudioFrameObserver(h, audio));
            assertEquals(0, VelaRtcEngineNative.registerVideoFrameObserver(h, video));
            assertEquals(0, VelaRtcEngineNative.registerAudioFrameObserver(h, null));
            assertEquals(0, VelaRtcEngineNative.registerVideoFrameObserver(h, null));
        }
        // An object without the observer methods is taken; its events are skipped.
        assertEquals(0, VelaRtcEngineNative.registerAudioFrameObserver(h, new Object()));
        assertEquals(0, VelaRtcEngineNative.enableAudioFrameObserver2(h, true, 1));
        assertEquals(0, VelaRtcEngineNative.enableAudioFrameObserver3(h, true, 1, 4, 2, true));
        assertEquals(0, VelaRtcEngineNative.enableVideoFrameObserver(h, true, 7));
        assertEquals(0, VelaRtcEngineNative.enableVideoFrameObserver(h, false, 7));
        for (long none : new long[] {0, h + 1000003}) {
            assertEquals(-1, VelaRtcEngineNative.registerAudioFrameObserver(none, audio));
            assertEquals(-1, VelaRtcEngineNative.registerVideoFrameObserver(none, video));
            assertEquals(-1, VelaRtcEngineNative.enableAudioFrameObserver2(none, true, 1));
            assertEquals(-1, VelaRtcEngineNative.enableAudioFrameObserver3(none, true, 1, 4, 2, false));
            assertEquals(-1, VelaRtcEngineNative.enableVideoFrameObserver(none, true, 1));
            assertEquals(-1, VelaRtcEngineNative.setExternalAudioSource(none, true, 48000, 2));
            assertEquals(-1, VelaRtcEngineNative.setExternalVideoSource(none, true, 1));
        }
        assertEquals(0, audio.count());
        assertEquals(0, video.count());
    }

    @Test
    public void messagingArraysAreLentOnlyWhenPresent() {
        // Outside a channel the client answers -3 (service not ready) for any
        // array it is given, so -1 shows that a null array never reached it.
        assertEquals(-1, VelaRtmClientImpl.nativeSendData(h, "s1", "bob", null));
        assertEquals(-1, VelaRtmClientImpl.nativeBroadcastData(h, "s1", null));
        assertEquals(-3, VelaRtmClientImpl.nativeSendData(h, "s1", "bob", new byte[] {0, 1, 0}));
        assertEquals(-3, VelaRtmClientImpl.nativeBroadcastData(h, "s1", new byte[0]));
        RecordingRtmListener listener = new RecordingRtmListener();
        VelaRtmClientImpl.nativeSetListener(h, listener);
        VelaRtmClientImpl.nativeSetListener(h, null);
        VelaRtmClientImpl.nativeSetListener(h, listener);
        for (long none : new long[] {0, h + 1000003}) {
            assertEquals(-1, VelaRtmClientImpl.nativeJoinSession(none, "s1"));
            assertEquals(-1, VelaRtmClientImpl.nativeLeaveSession(none, "s1"));
            assertEquals(-1, VelaRtmClientImpl.nativeCloseSession(none, "s1"));
            assertEquals(-1, VelaRtmClientImpl.nativeSendData(none, "s1", "bob", new byte[1]));
            assertEquals(-1, VelaRtmClientImpl.nativeBroadcastData(none, "s1", new byte[1]));
            VelaRtmClientImpl.nativeSetListener(none, listener);
        }
    }
}
