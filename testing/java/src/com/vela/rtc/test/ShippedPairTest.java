package com.vela.rtc.test;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;

import com.vela.rtc.JoinConfig;
import com.vela.rtc.VelaRtcEngineImpl;
import com.vela.rtc.VelaRtcEngineNative;
import java.io.File;
import java.net.ServerSocket;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import org.junit.Test;

/** The shipped libVelaRtcJni.so with libVelaRTC.so beside it, loaded by a plain JVM. */
public class ShippedPairTest {
    @Test
    public void versionAndLogLevel() throws Exception {
        String version = VelaRtcEngineImpl.nativeGetSDKVersion();
        assertTrue("version " + version, version.matches("\\d+\\.\\d+\\.\\d+"));
        String dir = Files.createTempDirectory("vela-jni-level").toString();
        // Level 6 switches logging off: the engine then refuses a log folder.
        VelaRtcEngineImpl.nativeSetLogLevel(6);
        assertEquals(-1, VelaRtcEngineImpl.nativeSetLogDirPath(dir));
        VelaRtcEngineImpl.nativeSetLogLevel(3);
        assertEquals(0, VelaRtcEngineImpl.nativeSetLogDirPath(dir));
        assertNotEquals("a null path is the empty text, which the engine refuses", 0,
                VelaRtcEngineImpl.nativeSetLogDirPath(null));
    }

    @Test
    public void bothLibrariesComeFromTheShippedFolder() throws Exception {
        VelaRtcEngineImpl.nativeGetSDKVersion();
        String folder = new File(System.getProperty("java.library.path")).getCanonicalPath();
        String jni = null;
        String engine = null;
        for (String line : Files.readAllLines(Path.of("/proc/self/maps"))) {
            int slash = line.indexOf('/');
            if (slash < 0) {
                continue;
            }
            String path = line.substring(slash);
            if (path.endsWith("/libVelaRtcJni.so")) {
                jni = path;
            } else if (path.contains("/libVelaRTC.so")) {
                engine = path;
            }
        }
        assertEquals(folder + "/libVelaRtcJni.so", jni);
        assertNotNull("libVelaRTC.so is mapped", engine);
        assertEquals("found through $ORIGIN", folder, new File(engine).getParent());
        String[] files = new File(folder).list();
        java.util.Arrays.sort(files);
        assertEquals("[libVelaRTC.so.3, libVelaRtcJni.so]", java.util.Arrays.toString(files));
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

    /** A loopback port nobody listens on. */
    static int closedPort() throws Exception {
        try (ServerSocket s = new ServerSocket(0)) {
            return s.getLocalPort();
        }
    }

    @Test
    public void logFilesLandUnderTheExactNonBmpFolderName() throws Exception {
        Path base = Files.createTempDirectory("vela-jni-log");
        String name = "logs-\uD83D\uDE00";
        File folder = new File(base.toFile(), name);
        assertEquals(0, VelaRtcEngineImpl.nativeSetLogDirPath(folder.getPath()));
        long h = VelaRtcEngineNative.create("{}");
        VelaRtcEngineNative.destroy(h);
        String[] names = base.toFile().list();
        assertEquals(1, names.length);
        assertEquals("one folder of exactly that UTF-8 name", name, names[0]);
        assertTrue("the log files are there", Files.walk(folder.toPath()).anyMatch(Files::isRegularFile));
    }

    @Test
    public void engineLimitGivesAnInertHandleThatDestroyFrees() {
        List<Long> live = new ArrayList<>();
        long refused = 0;
        try {
            for (int i = 0; i < 12 && refused == 0; i++) {
                long h = VelaRtcEngineNative.create("{}");
                assertNotEquals(0, h);
                if (VelaRtcEngineNative.getCurrentConnectionStatus(h) == -1) {
                    refused = h;
                } else {
                    live.add(h);
                }
            }
            assertNotEquals("one create is refused", 0, refused);
            assertTrue("at most 11 live engines, " + live.size(), live.size() <= 11);
            assertFalse(VelaRtcEngineNative.isInCall(refused));
            assertEquals(-1, VelaRtcEngineNative.leaveChannel(refused));
            assertNull(VelaRtcEngineNative.getOnlineRemoteUsers(refused));
            assertNull(VelaRtcEngineNative.getUserInfo(refused, "u"));
            VelaRtcEngineNative.setListener(refused, new RecordingEngineListener());
            assertEquals(-1, VelaRtcEngineNative.joinChannel(refused, new JoinConfig("c", "u", "a", "t", "g"), "n"));
        } finally {
            if (refused != 0) {
                VelaRtcEngineNative.destroy(refused);
            }
            for (long h : live) {
                VelaRtcEngineNative.destroy(h);
            }
        }
        long again = VelaRtcEngineNative.create("{}");
        assertNotEquals("engines are free again", -1, VelaRtcEngineNative.getCurrentConnectionStatus(again));
        VelaRtcEngineNative.destroy(again);
    }

    @Test
    public void failingJoinsReachOnlyTheirOwnListenerOnTheDispatcherThread() throws Exception {
        long a = VelaRtcEngineNative.create("{}");
        long b = VelaRtcEngineNative.create("{}");
        RecordingEngineListener la = new RecordingEngineListener();
        RecordingEngineListener lb = new RecordingEngineListener();
        try {
            VelaRtcEngineNative.setListener(a, la);
            VelaRtcEngineNative.setListener(b, lb);
            String gslb = "https://127.0.0.1:" + closedPort();
            assertEquals(0, VelaRtcEngineNative.joinChannel(a, new JoinConfig("chan-a", "alice", "app", "tok", gslb),
                    "Alice"));
            assertEquals(0, VelaRtcEngineNative.joinChannel(b, new JoinConfig("chan-b", "bob", "app", "tok", gslb),
                    null));
            for (RecordingEngineListener l : new RecordingEngineListener[] {la, lb}) {
                EventLog.Event e = l.log.await("onJoinChannelResult", 60000);
                assertTrue("a join result arrives", e != null);
                assertNotEquals("the join failed", 0, e.args[0]);
                assertEquals("the dispatcher thread, by its kernel name", "kiso-rtc-messag", e.thread);
            }
            // Each engine failed once and told only its own listener (a crossed
            // listener would show two results at one and none at the other).
            assertEquals(1, la.log.count("onJoinChannelResult"));
            assertEquals(1, lb.log.count("onJoinChannelResult"));
        } finally {
            VelaRtcEngineNative.destroy(a);
            VelaRtcEngineNative.destroy(b);
        }
    }
}
