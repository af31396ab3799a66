package com.vela.rtc.test;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;

import com.vela.rtc.VelaRtcEngineImpl;
import com.vela.rtc.VelaRtcEngineNative;
import org.junit.Test;

/** The shipped libVelaRtcJni.so with libVelaRTC.so beside it, loaded by a plain JVM. */
public class ShippedPairTest {
    @Test
    public void versionAndLogLevel() {
        String version = VelaRtcEngineImpl.nativeGetSDKVersion();
        assertTrue("version " + version, version.matches("\\d+\\.\\d+\\.\\d+"));
        VelaRtcEngineImpl.nativeSetLogLevel(3);
    }

    @Test
    public void createDestroyLoops() {
        long previous = 0;
        for (int i = 0; i < 20; i++) {
            long h = VelaRtcEngineNative.create("{}");
            assertNotEquals(0, h);
            assertNotEquals("handles are never reused", previous, h);
            assertFalse(VelaRtcEngineNative.isInCall(h));
            VelaRtcEngineNative.destroy(h);
            assertFalse("a destroyed handle answers as no engine", VelaRtcEngineNative.isInCall(h));
            assertEquals(-1, VelaRtcEngineNative.leaveChannel(h));
            previous = h;
        }
    }

    @Test
    public void zeroHandleAndNullArguments() {
        VelaRtcEngineNative.destroy(0);
        assertEquals(-1, VelaRtcEngineNative.leaveChannel(0));
        assertNull(VelaRtcEngineNative.getOnlineRemoteUsers(0));
        long h = VelaRtcEngineNative.create(null);
        assertNotEquals(0, h);
        try {
            assertEquals("a null join config", -1, VelaRtcEngineNative.joinChannel(h, null, null));
            assertFalse(VelaRtcEngineNative.isUserOnline(h, null));
            VelaRtcEngineNative.setListener(h, null);
            String[] users = VelaRtcEngineNative.getOnlineRemoteUsers(h);
            assertEquals(0, users.length);
        } finally {
            VelaRtcEngineNative.destroy(h);
        }
    }
}
