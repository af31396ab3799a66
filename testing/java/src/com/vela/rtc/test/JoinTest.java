package com.vela.rtc.test;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertTrue;
import static org.junit.Assume.assumeTrue;

import com.vela.rtc.JoinConfig;
import com.vela.rtc.VelaRtcEngineNative;
import java.util.Arrays;
import java.util.HashMap;
import java.util.Map;
import java.util.TreeSet;
import org.junit.AfterClass;
import org.junit.BeforeClass;
import org.junit.Test;

/** Two engines in one JVM join one channel of the loopback join stage through the natives. */
public class JoinTest {
    static final long WAIT_MS = 15000;
    static final String DISPATCHER = "kiso-rtc-messag";

    @BeforeClass
    public static void startStage() {
        String why = Stage.joinStageUnavailable();
        assumeTrue("join stage unavailable: " + why, why.isEmpty());
        assertNotEquals("the join stage starts", "", Stage.startJoinStage());
    }

    @AfterClass
    public static void stopStage() {
        Stage.stopJoinStage();
    }

    static EventLog.Event await(RecordingEngineListener l, String name) throws InterruptedException {
        EventLog.Event e = l.log.await(name, WAIT_MS);
        assertNotNull(name + " arrives; so far " + l.log.all(), e);
        assertEquals(name + " on the dispatcher thread", DISPATCHER, e.thread);
        return e;
    }

    static int join(long h, String channel, String user, String displayName) {
        return VelaRtcEngineNative.joinChannel(h,
                new JoinConfig(channel, user, "app-e2e", Stage.appToken(), Stage.schedulingUrl()), displayName);
    }

    @Test
    public void twoEnginesJoinSeeEachOtherAndLeave() throws Exception {
        // A display name beyond the BMP, with a BMP letter: it goes into the
        // join token and comes back through the other engine's user record.
        final String aliceName = "Zo\u00eb \uD83D\uDE00 \uD83C\uDF89";
        Stage.answerJoins("jni", "alice");
        Stage.answerJoins("jni", "bob");
        long a = VelaRtcEngineNative.create(Stage.joinExtras());
        long b = VelaRtcEngineNative.create(Stage.joinExtras());
        RecordingEngineListener la = new RecordingEngineListener();
        RecordingEngineListener lb = new RecordingEngineListener();
        try {
            VelaRtcEngineNative.setListener(a, la);
            VelaRtcEngineNative.setListener(b, lb);
            assertEquals(0, join(a, "jni", "alice", aliceName));
            EventLog.Event joined = await(la, "onJoinChannelResult");
            assertEquals(Arrays.asList(0, "jni", "alice"), Arrays.asList(joined.args).subList(0, 3));
            assertEquals(0, join(b, "jni", "bob", "Bob"));
            assertEquals(Arrays.asList(0, "jni", "bob"),
                    Arrays.asList(await(lb, "onJoinChannelResult").args).subList(0, 3));
            assertEquals("alice", await(lb, "onRemoteUserOnLineNotify").args[0]);
            assertEquals("bob", await(la, "onRemoteUserOnLineNotify").args[0]);
            assertTrue(VelaRtcEngineNative.isInCall(b));

            assertArrayEquals(new String[] {"alice"}, VelaRtcEngineNative.getOnlineRemoteUsers(b));
            assertTrue(VelaRtcEngineNative.isUserOnline(b, "alice"));
            assertFalse(VelaRtcEngineNative.isUserOnline(b, "nobody"));

            Object info = VelaRtcEngineNative.getUserInfo(b, "alice");
            assertTrue("a HashMap, " + info, info instanceof HashMap);
            @SuppressWarnings("unchecked")
            Map<String, String> map = (Map<String, String>) info;
            assertEquals(new TreeSet<>(Arrays.asList("userID", "isOnline", "displayName", "hasAudio", "hasCamera",
                    "hasScreenSharing", "requestAudio", "requestCamera", "requestScreenSharing", "preferCameraType",
                    "subScribedAudio", "subScribedCameraType", "subScribedScreenSharing", "hasCameraView",
                    "hasScreenView", "isCameraMirror", "isScreenMirror")), new TreeSet<>(map.keySet()));
            assertEquals("alice", map.get("userID"));
            assertEquals("true", map.get("isOnline"));
            assertEquals("the display name unchanged", aliceName, map.get("displayName"));
            // The record again and again: its local references never pile up
            // (the wrapper's checker would report them).
            for (int i = 0; i < 2000; i++) {
                assertEquals(17, ((Map<?, ?>) VelaRtcEngineNative.getUserInfo(b, "alice")).size());
            }
            assertEquals("an unknown user: an empty map, not null", 0,
                    ((Map<?, ?>) VelaRtcEngineNative.getUserInfo(b, "nobody")).size());

            assertEquals(0, VelaRtcEngineNative.leaveChannel(b));
            assertEquals(0, await(lb, "onLeaveChannelResult").args[0]);
            EventLog.Event offline = await(la, "onRemoteUserOffLineNotify");
            assertEquals(Arrays.asList("bob", 0), Arrays.asList(offline.args));
            assertEquals(0, VelaRtcEngineNative.getOnlineRemoteUsers(a).length);

            assertEquals(0, VelaRtcEngineNative.leaveChannel(a));
            assertEquals(0, await(la, "onLeaveChannelResult").args[0]);
            assertEquals("nobody saw a user twice", 1, la.log.count("onRemoteUserOnLineNotify"));
            assertEquals(1, lb.log.count("onRemoteUserOnLineNotify"));
            assertEquals(0, lb.log.count("onRemoteUserOffLineNotify"));
        } finally {
            VelaRtcEngineNative.destroy(a);
            VelaRtcEngineNative.destroy(b);
        }
    }
}
