package com.vela.rtc.test;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;

import com.vela.rtc.JoinConfig;
import com.vela.rtc.VelaRtcEngineNative;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.Test;

/** Faults of handles and listeners: stale, forged and destroyed handles, natives racing destroy, re-entry. */
public class HandleFaultTest {
    /** Every engine native with that handle answers as for no engine. */
    static void assertInert(long h) {
        assertEquals(-1, VelaRtcEngineNative.leaveChannel(h));
        assertFalse(VelaRtcEngineNative.isInCall(h));
        assertEquals(-1, VelaRtcEngineNative.getCurrentConnectionStatus(h));
        assertFalse(VelaRtcEngineNative.isUserOnline(h, "u"));
        assertNull(VelaRtcEngineNative.getOnlineRemoteUsers(h));
        assertNull(VelaRtcEngineNative.getUserInfo(h, "u"));
        assertEquals(-1, VelaRtcEngineNative.publishLocalAudioStream(h, true));
        assertEquals(-1, VelaRtcEngineNative.muteLocalVideo(h, true, 1));
        assertEquals(-1, VelaRtcEngineNative.subscribeRemoteVideoStream(h, "u", 1, true));
        assertEquals(-1, VelaRtcEngineNative.setAudioProfile(h, 0, 0));
        assertEquals(-1, VelaRtcEngineNative.snapshotVideo(h, "u", 1, "/tmp/x.jpg"));
        assertEquals(-1, VelaRtcEngineNative.joinChannel(h, new JoinConfig("c", "u", "a", "t", "g"), "n"));
        VelaRtcEngineNative.setVideoEncoderConfiguration(h, 640, 480, 15, 0, 0, 0, 500);
        VelaRtcEngineNative.setListener(h, new RecordingEngineListener());
        VelaRtcEngineNative.destroy(h);
    }

    @Test
    public void staleForgedAndDestroyedHandlesAnswerAsNoEngine() {
        long h = VelaRtcEngineNative.create("{}");
        VelaRtcEngineNative.destroy(h);
        assertInert(h);  // destroyed, and destroyed again inside
        assertInert(h + 1000003);  // never handed out
        assertInert(-1);
        assertInert(0x7f12345678L);  // looks like an address
        long live = VelaRtcEngineNative.create("{}");
        assertTrue("a live engine still works", VelaRtcEngineNative.getCurrentConnectionStatus(live) >= 0);
        VelaRtcEngineNative.destroy(live);
    }

    @Test
    public void joinConfigLackingAFieldGivesMinusOne() {
        long h = VelaRtcEngineNative.create("{}");
        try {
            assertEquals(-1, VelaRtcEngineNative.joinChannel(h, new Object(), "n"));
            assertEquals(-1, VelaRtcEngineNative.joinChannel(h, "not a config", "n"));
            assertFalse(VelaRtcEngineNative.isInCall(h));
        } finally {
            VelaRtcEngineNative.destroy(h);
        }
    }

    @Test
    public void nativesRacingDestroyNeverTouchAFreedEngine() throws Exception {
        for (int round = 0; round < 20; round++) {
            final long h = VelaRtcEngineNative.create("{}");
            final AtomicBoolean stop = new AtomicBoolean();
            final AtomicInteger calls = new AtomicInteger();
            Thread[] racers = new Thread[3];
            for (int i = 0; i < racers.length; i++) {
                racers[i] = new Thread(() -> {
                    while (!stop.get()) {
                        VelaRtcEngineNative.isInCall(h);
                        VelaRtcEngineNative.getUserInfo(h, "nobody");
                        VelaRtcEngineNative.getOnlineRemoteUsers(h);
                        VelaRtcEngineNative.setListener(h, null);
                        calls.incrementAndGet();
                    }
                });
                racers[i].start();
            }
            while (calls.get() < 10) {
                Thread.sleep(1);
            }
            VelaRtcEngineNative.destroy(h);
            stop.set(true);
            for (Thread t : racers) {
                t.join();
            }
            assertInert(h);
        }
    }

    private static ReentrantEngineListener failJoinWith(ReentrantEngineListener.Action action) throws Exception {
        long h = VelaRtcEngineNative.create("{}");
        ReentrantEngineListener l = new ReentrantEngineListener(action);
        l.handle = h;
        VelaRtcEngineNative.setListener(h, l);
        String gslb = "https://127.0.0.1:" + ShippedPairTest.closedPort();
        assertEquals(0, VelaRtcEngineNative.joinChannel(h, new JoinConfig("c", "u", "app", "tok", gslb), "n"));
        assertNotNull("the join result arrived", l.log.await("onJoinChannelResult", 60000));
        return l;
    }

    @Test
    public void listenerChangesAndDestroyInsideACallback() throws Exception {
        for (ReentrantEngineListener.Action action : ReentrantEngineListener.Action.values()) {
            ReentrantEngineListener l = failJoinWith(action);
            long h = l.handle;
            if (action == ReentrantEngineListener.Action.DESTROY) {
                assertInert(h);
                continue;
            }
            // The engine lives on; a second failing join reaches only the new listener.
            VelaRtcEngineNative.leaveChannel(h);
            String gslb = "https://127.0.0.1:" + ShippedPairTest.closedPort();
            assertEquals(0, VelaRtcEngineNative.joinChannel(h, new JoinConfig("c", "u", "app", "tok", gslb), "n"));
            if (action == ReentrantEngineListener.Action.OTHER_LISTENER) {
                assertNotNull(action.toString(), l.other.log.await("onJoinChannelResult", 60000));
            } else {
                Thread.sleep(500);
            }
            assertEquals(action + ": the first listener heard nothing more", 1, l.log.count("onJoinChannelResult"));
            VelaRtcEngineNative.destroy(h);
        }
    }

    @Test
    public void listenerLackingMethodsWithWrongSignaturesOrThrowingStillGetsTheOtherAndLaterEvents()
            throws Exception {
        long faulty = VelaRtcEngineNative.create("{}");
        long sound = VelaRtcEngineNative.create("{}");
        FaultyEngineListener fl = new FaultyEngineListener();
        RecordingEngineListener rl = new RecordingEngineListener();
        try {
            VelaRtcEngineNative.setListener(faulty, fl);
            VelaRtcEngineNative.setListener(sound, rl);
            String gslb = "https://127.0.0.1:" + ShippedPairTest.closedPort();
            assertEquals(0, VelaRtcEngineNative.joinChannel(faulty, new JoinConfig("c", "u", "app", "tok", gslb),
                    "n"));
            assertEquals(0, VelaRtcEngineNative.joinChannel(sound, new JoinConfig("c", "v", "app", "tok", gslb),
                    "n"));
            // Connecting, then failed: the second status comes after the throwing first one.
            assertTrue(fl.log.all().toString(), fl.log.awaitCount("onConnectionStatusChanged", 2, 60000));
            assertEquals(0, fl.log.count("onError"));
            assertNotNull(rl.log.await("onError", 60000));
            assertTrue(rl.log.awaitCount("onConnectionStatusChanged", 2, 60000));
            assertEquals(1, rl.log.count("onJoinChannelResult"));
            // The engine and its natives still answer.
            assertNotEquals(-1, VelaRtcEngineNative.getCurrentConnectionStatus(faulty));
        } finally {
            VelaRtcEngineNative.destroy(faulty);
            VelaRtcEngineNative.destroy(sound);
        }
    }

    @Test
    public void replacementsCrossingACallbackEndWithTheLastOneAndNoDeadlock() throws Exception {
        long h = VelaRtcEngineNative.create("{}");
        CrossingEngineListener first = new CrossingEngineListener();
        first.handle = h;
        RecordingEngineListener fromThread = new RecordingEngineListener();
        try {
            VelaRtcEngineNative.setListener(h, first);
            String gslb = "https://127.0.0.1:" + ShippedPairTest.closedPort();
            assertEquals(0, VelaRtcEngineNative.joinChannel(h, new JoinConfig("c", "u", "app", "tok", gslb), "n"));
            assertTrue(first.inCallback.await(60, TimeUnit.SECONDS));
            Thread replacer = new Thread(() -> VelaRtcEngineNative.setListener(h, fromThread));
            replacer.start();
            first.otherReplacing.countDown();
            replacer.join(20000);
            assertFalse("the replacement from a Java thread returned", replacer.isAlive());
            assertTrue("the callback's replacement returned", first.replaced);
            // The callback asked last: its listener hears the next join.
            VelaRtcEngineNative.leaveChannel(h);
            int before = first.next.log.count("onJoinChannelResult");
            assertEquals(0, VelaRtcEngineNative.joinChannel(h, new JoinConfig("c", "u", "app", "tok", gslb), "n"));
            assertTrue(first.next.log.awaitCount("onJoinChannelResult", before + 1, 60000));
            assertEquals("the overtaken wish was never installed: " + fromThread.log.all(), 0,
                    fromThread.log.all().size());
        } finally {
            VelaRtcEngineNative.destroy(h);
        }
    }
}
