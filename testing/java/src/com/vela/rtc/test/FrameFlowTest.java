package com.vela.rtc.test;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import com.vela.rtc.VelaRtcEngineNative;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.After;
import org.junit.Before;
import org.junit.Test;

/**
 * Frames flowing through one engine outside a channel: audio pushed from Java reaches the local audio positions
 * of a Java observer, and the observer can be removed and registered again, from other threads and from inside
 * its own callback, while frames flow.
 */
public class FrameFlowTest {
    static final int RATE = 48000;
    static final int SAMPLES = RATE / 100;
    /** Captured, processed and published positions. */
    static final int LOCAL_POSITIONS = 1 | 2 | 4;

    private long h;
    private Thread pusher;
    private final AtomicBoolean pushing = new AtomicBoolean(true);
    private final AtomicInteger refused = new AtomicInteger();

    /** 10 ms of a 1 kHz stereo tone, 16-bit little-endian. */
    static byte[] tone(int block) {
        byte[] out = new byte[SAMPLES * 2 * 2];
        for (int i = 0; i < SAMPLES; i++) {
            double t = (double) (block * SAMPLES + i) / RATE;
            short v = (short) (Math.sin(2 * Math.PI * 1000 * t) * 12000);
            for (int c = 0; c < 2; c++) {
                out[(i * 2 + c) * 2] = (byte) v;
                out[(i * 2 + c) * 2 + 1] = (byte) (v >> 8);
            }
        }
        return out;
    }

    @Before
    public void startPushing() {
        h = VelaRtcEngineNative.create("{}");
        assertEquals(0, VelaRtcEngineNative.setExternalAudioSource(h, true, RATE, 2));
        pusher = new Thread(() -> {
            long next = System.nanoTime();
            for (int block = 0; pushing.get(); block++) {
                int r = VelaRtcEngineNative.pushExternalAudioFrame(h, tone(block), 2, SAMPLES, 2, RATE, block * 10L);
                if (r != 0) {
                    refused.incrementAndGet();
                }
                next += 10_000_000L;
                long wait = next - System.nanoTime();
                if (wait > 0) {
                    try {
                        Thread.sleep(wait / 1_000_000L, (int) (wait % 1_000_000L));
                    } catch (InterruptedException e) {
                        return;
                    }
                }
            }
        }, "pusher");
        pusher.start();
    }

    @After
    public void stopPushing() throws InterruptedException {
        pushing.set(false);
        pusher.join();
        VelaRtcEngineNative.destroy(h);
    }

    /** Zero crossings of the first channel of a 16-bit interleaved stereo frame. */
    static int crossings(byte[] data) {
        int n = 0;
        short prev = 0;
        for (int i = 0; i + 1 < data.length; i += 4) {
            short v = (short) ((data[i] & 0xff) | (data[i + 1] << 8));
            if (i > 0 && (prev < 0) != (v < 0)) {
                n++;
            }
            prev = v;
        }
        return n;
    }

    @Test
    public void pushedAudioReachesTheLocalPositions() throws InterruptedException {
        RecordingAudioObserver audio = new RecordingAudioObserver();
        assertEquals(0, VelaRtcEngineNative.registerAudioFrameObserver(h, audio));
        assertEquals(0, VelaRtcEngineNative.enableAudioFrameObserver2(h, true, LOCAL_POSITIONS));
        assertTrue("no frames at the local positions", audio.awaitCount(60, 10000));
        int toned = 0;
        for (RecordingAudioObserver.Frame f : audio.frames()) {
            assertEquals(1920, f.data.length);
            assertEquals(SAMPLES, f.samples);
            assertEquals(2, f.channels);
            assertEquals(2, f.bytesPerSample);
            assertEquals(RATE, f.samplesPerSec);
            assertTrue(f.method, f.method.equals("onCapturedAudioFrame") || f.method.equals("onProcessCapturedAudioFrame")
                    || f.method.equals("onPublishAudioFrame"));
            // The engine's own audio thread, not a Java one.
            assertTrue(f.thread, !f.thread.equals("pusher") && !f.thread.startsWith("main"));
            // The pushed audio is mixed in after the device's capture (silent
            // here): 1 kHz gives 20 crossings in 10 ms, the phase may add or
            // take one.
            int c = crossings(f.data);
            if (f.method.equals("onPublishAudioFrame") && c >= 19 && c <= 21) {
                toned++;
            }
        }
        assertTrue("published frames with the tone: " + toned, toned >= 10);
        assertEquals("pushes refused", 0, refused.get());
    }

    @Test
    public void observersComeAndGoWhileFramesFlow() throws InterruptedException {
        assertEquals(0, VelaRtcEngineNative.enableAudioFrameObserver2(h, true, LOCAL_POSITIONS));
        RecordingAudioObserver first = new RecordingAudioObserver();
        assertEquals(0, VelaRtcEngineNative.registerAudioFrameObserver(h, first));
        assertTrue(first.awaitCount(3, 10000));
        for (int i = 0; i < 100; i++) {
            RecordingAudioObserver next = new RecordingAudioObserver();
            assertEquals(0, VelaRtcEngineNative.registerAudioFrameObserver(h, next));
            if (i % 10 == 0) {
                assertTrue("frames to observer " + i, next.awaitCount(1, 10000));
            }
            assertEquals(0, VelaRtcEngineNative.registerAudioFrameObserver(h, null));
            // Once the removal returned, the removed observer hears nothing more.
            int heard = next.count();
            if (i % 25 == 0) {
                Thread.sleep(50);
                assertEquals("frames after removal " + i, heard, next.count());
            }
        }
        // An observer that removes itself, and one that puts another in its
        // place, from inside their own callbacks: once the change asked for
        // in the first callback returned, the observer hears nothing more,
        // also when the first frame comes while its registration is still
        // running on this thread (rounds make that more likely).
        for (int round = 0; round < 10; round++) {
            RecordingAudioObserver self = new RecordingAudioObserver();
            AtomicInteger calls = new AtomicInteger();
            self.hook = () -> {
                if (calls.incrementAndGet() == 1) {
                    VelaRtcEngineNative.registerAudioFrameObserver(h, null);
                }
            };
            assertEquals(0, VelaRtcEngineNative.registerAudioFrameObserver(h, self));
            assertTrue(self.awaitCount(1, 10000));
            Thread.sleep(100);
            assertEquals("frames after removing itself, round " + round, 1, calls.get());
            RecordingAudioObserver heir = new RecordingAudioObserver();
            RecordingAudioObserver swapper = new RecordingAudioObserver();
            swapper.hook = () -> VelaRtcEngineNative.registerAudioFrameObserver(h, heir);
            assertEquals(0, VelaRtcEngineNative.registerAudioFrameObserver(h, swapper));
            assertTrue("the heir hears the frames, round " + round, heir.awaitCount(5, 10000));
            Thread.sleep(100);
            assertEquals("frames to the swapped observer, round " + round, 1, swapper.count());
            assertEquals(0, VelaRtcEngineNative.registerAudioFrameObserver(h, null));
        }
    }
}
