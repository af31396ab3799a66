package com.vela.rtc.test;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertTrue;
import static org.junit.Assume.assumeTrue;

import java.io.File;
import java.io.IOException;
import java.util.List;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.AfterClass;
import org.junit.BeforeClass;
import org.junit.Rule;
import org.junit.Test;
import org.junit.rules.TestRule;

/**
 * Raw frames of a call between two engines, each in a JVM of its own (CallPeer), over the loopback call stage
 * that this JVM runs: each pushes a tone of its own and I420 frames from Java, and each one's observers see the
 * other's video at the pushed size, their own audio at the local positions and the played-out audio.
 */
public class CallFramesTest {
    static final long WAIT_MS = 30000;
    static final String CHANNEL = "jni-call";

    static final WorkFolder work = new WorkFolder("vela-jni-call");
    static File workDir;
    static PeerJvm alice;
    static PeerJvm bob;

    @Rule
    public final TestRule watcher = work.watcher();

    // Each pushes a tone of its own: 1 kHz and 1.5 kHz, 20 and 30 zero crossings in 10 ms.
    static final int ALICE_HZ = 1000;
    static final int BOB_HZ = 1500;
    // The remote readings of each peer measure both tones.
    static final String LISTENED = ALICE_HZ + "," + BOB_HZ;

    static PeerJvm peer(String user, int hz) throws IOException {
        return new PeerJvm(user, CallPeer.class, Stage.callCa(), workDir, user, Stage.callSchedulingUrl(),
                Stage.callToken(user), Stage.callCa(), workDir.getPath(), Stage.messagingExtras(), CHANNEL,
                Stage.callApp(), Integer.toString(hz), LISTENED);
    }

    @BeforeClass
    public static void startCall() throws Exception {
        String why = Stage.startCallStage();
        assumeTrue("call stage unavailable: " + why, why.isEmpty());
        assertTrue(Stage.offerCallAudioSfu(CHANNEL));
        workDir = work.make();
        alice = peer("alice", ALICE_HZ);
        bob = peer("bob", BOB_HZ);
        for (PeerJvm p : new PeerJvm[] {bob, alice}) {
            p.expect("ready");
            assertEquals(p.user + " set-up: " + p.soFar(), "setup 0 0 0 0 0 0 0 0 0 0 0", p.expect("setup "));
            assertEquals(0, p.call("join"));
            p.expect("ev join:0");
        }
        // The default path subscribes the channel's conference mix; the server, an SFU here, answers with each
        // speaker's own audio.
        assertTrue(Stage.addCallConferenceMix(CHANNEL));
    }

    @AfterClass
    public static void stopCall() throws Exception {
        try {
            for (PeerJvm p : new PeerJvm[] {alice, bob}) {
                if (p != null) {
                    p.quit();
                }
            }
        } finally {
            Stage.stopCallStage();
            work.finish();
        }
    }

    /** The first remote video line of `from` on `p`, waiting. */
    static String remoteVideo(PeerJvm p, String from) throws InterruptedException {
        return p.expect("ev rvideo:" + from + ":1:");
    }

    /**
     * A remote frame's bytes run from the data to the end of the third plane's last row: offset[2] +
     * (⌈h/2⌉ - 1)·stride[2] + ⌈w/2⌉, whatever padding the decoder's buffer has.
     */
    static void assertPushedSizeAndSpan(String line) {
        String[] f = line.split(":");
        String[] size = f[3].split("x");
        int w = Integer.parseInt(size[0]);
        int h = Integer.parseInt(size[1]);
        int bytes = Integer.parseInt(f[4]);
        String[] strides = f[5].split(",");
        String[] offsets = f[6].split(",");
        assertEquals(line, CallPeer.WIDTH, w);
        assertEquals(line, CallPeer.HEIGHT, h);
        assertTrue(line, Integer.parseInt(strides[0]) >= w && Integer.parseInt(strides[2]) >= (w + 1) / 2);
        assertEquals(line, Integer.parseInt(offsets[2]) + ((h + 1) / 2 - 1) * Integer.parseInt(strides[2])
                + (w + 1) / 2, bytes);
    }

    @Test
    public void eachSeesTheOthersVideoAtThePushedSize() throws Exception {
        assertPushedSizeAndSpan(remoteVideo(bob, "alice"));
        assertPushedSizeAndSpan(remoteVideo(alice, "bob"));
    }

    /** The stream id of the user's published audio, from the media server's figures of its uplink. */
    static String publishedAudioStream(String user) {
        Matcher m = Pattern.compile("\\{[^{}]*\"kind\":\"audio\"[^{}]*\"stream\":\"([^\"]+)\"")
                .matcher(Stage.callConnectionStats(user, "in"));
        assertTrue(user + " publishes audio", m.find());
        return m.group(1);
    }

    /** Whether the server sends `stream`'s audio on the user's downlink. */
    static boolean forwards(String user, String stream) {
        return Pattern.compile("\\{[^{}]*\"kind\":\"audio\"[^{}]*\"stream\":\"" + Pattern.quote(stream) + "\"")
                .matcher(Stage.callConnectionStats(user, "out")).find();
    }

    /**
     * The channel's server forwards audio as an SFU: each speaker on the ssrc its stream record announced, never
     * to the speaker itself, so each one's remote-user position names the other.
     */
    @Test
    public void remoteUserAudioCarriesTheSpeakersUid() throws Exception {
        String[][] cases = {{"bob", "alice"}, {"alice", "bob"}};
        for (String[] c : cases) {
            PeerJvm listener = c[0].equals("bob") ? bob : alice;
            listener.expect("ev raudio:" + c[1] + ":1920:");
            String stream = publishedAudioStream(c[1]);
            // The receive stream is the client's as soon as the record is; the sender follows it.
            long end = System.currentTimeMillis() + WAIT_MS;
            while (!forwards(c[0], stream) && System.currentTimeMillis() < end) {
                Thread.sleep(50);
            }
            assertTrue(c[0] + " is sent " + c[1] + "'s audio", forwards(c[0], stream));
            assertFalse(c[1] + " is sent its own audio", forwards(c[1], stream));
        }
    }

    // Half-second readings of a remote user's audio (CallPeer's "rtone"): the first ones cover the start of the
    // call, while the speaker's audio processing settles; the ones after are checked. The speaker's tone reads
    // TONE_FLOOR or more in most of each window's 50 ms blocks (pushed at 0.73 of full scale, alone: the device's
    // capture is muted; it arrives at 0.1 to 0.18): per block, so that the jitter buffer's stretching of the audio
    // on a loaded machine, which shifts the tone's phase, does not cancel it out of a whole window's reading.
    // The listener's own tone stays below TONE_CEILING on the blocks' power average, over all of the window:
    // never sent back to it, it would arrive as strong as the speaker's.
    static final int SETTLING_READINGS = 6;
    static final int CHECKED_READINGS = 6;
    static final double TONE_FLOOR = 0.05;
    static final double TONE_CEILING = 0.02;

    /**
     * What each one pushes from Java reaches the other's remote-user position as its tone, seconds into the call,
     * through its echo cancellation and noise suppression (both on by default).
     */
    @Test
    public void remoteUserAudioCarriesTheSpeakersPushedTone() throws Exception {
        Object[][] cases = {{bob, "alice", 0, 1}, {alice, "bob", 1, 0}};
        for (Object[] c : cases) {
            PeerJvm listener = (PeerJvm) c[0];
            String prefix = "ev rtone:" + c[1] + ":";
            int spoken = (Integer) c[2];
            int own = (Integer) c[3];
            List<String> readings = listener.awaitAll(prefix, SETTLING_READINGS + CHECKED_READINGS, 60000);
            assertNotNull(listener.user + " reads " + c[1] + "'s audio: " + listener.soFar(), readings);
            List<String> checked = readings.subList(SETTLING_READINGS, SETTLING_READINGS + CHECKED_READINGS);
            for (String line : checked) {
                String reading = line.substring(prefix.length());
                assertTrue(listener.user + " hears " + c[1] + "'s tone: " + checked,
                        ToneMeter.medians(reading)[spoken] >= TONE_FLOOR);
                assertTrue(listener.user + " is sent its own tone: " + checked,
                        ToneMeter.means(reading)[own] < TONE_CEILING);
            }
        }
    }

    @Test
    public void localAndPlayedAudioReachTheObservers() throws Exception {
        for (PeerJvm p : new PeerJvm[] {alice, bob}) {
            // 10 ms of stereo 48 kHz: 1920 bytes at every position.
            p.expect("ev laudio:onPublishAudioFrame:1920");
            p.expect("ev laudio:onProcessCapturedAudioFrame:1920");
            p.expect("ev laudio:onCapturedAudioFrame:1920");
            p.expect("ev playback:1920:");
        }
    }
}
