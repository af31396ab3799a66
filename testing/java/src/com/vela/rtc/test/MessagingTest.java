package com.vela.rtc.test;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertTrue;
import static org.junit.Assume.assumeTrue;

import java.io.File;
import java.io.IOException;
import org.junit.AfterClass;
import org.junit.BeforeClass;
import org.junit.Rule;
import org.junit.Test;
import org.junit.rules.TestRule;

/**
 * Messaging between two engines, each in a JVM of its own (MessagingPeer), over the loopback messaging stage that
 * this JVM runs: sessions are joined, left and closed with their results and events, bytes with zeros arrive
 * unchanged on the dispatcher thread, the client's refusals pass through and a null array is refused here.
 */
public class MessagingTest {
    static final long WAIT_MS = 20000;
    static final String CHANNEL = "msg";
    static final String DISPATCHER = "kiso-rtc-messag";

    static final WorkFolder work = new WorkFolder("vela-jni-msg");
    static File workDir;
    static PeerJvm alice;
    static PeerJvm bob;

    @Rule
    public final TestRule watcher = work.watcher();

    static PeerJvm peer(String user) throws IOException {
        return new PeerJvm(user, MessagingPeer.class, Stage.messagingSignalCa(), workDir, user,
                Stage.messagingSchedulingUrl(), Stage.messagingAppToken(), Stage.messagingSchedulingCa(),
                workDir.getPath(), Stage.messagingExtras(), CHANNEL);
    }

    @BeforeClass
    public static void startStage() throws Exception {
        String why = Stage.startMessagingStage();
        assumeTrue("messaging stage unavailable: " + why, why.isEmpty());
        workDir = work.make();
        assertTrue(Stage.answerJoinsOverLink(CHANNEL, "alice"));
        assertTrue(Stage.answerJoinsOverLink(CHANNEL, "bob"));
        alice = peer("alice");
        bob = peer("bob");
        for (PeerJvm p : new PeerJvm[] {alice, bob}) {
            p.expect("ready");
            assertEquals(0, p.call("join"));
            p.expect("ev join:0");
            // The messaging service is ready once the link is.
            p.expect("ev state:1:0");
        }
    }

    @AfterClass
    public static void stopStage() throws Exception {
        try {
            for (PeerJvm p : new PeerJvm[] {alice, bob}) {
                if (p != null) {
                    p.quit();
                }
            }
        } finally {
            Stage.stopMessagingStage();
            work.finish();
        }
    }

    static void awaitCount(PeerJvm p, String prefix, int n) throws InterruptedException {
        long deadline = System.currentTimeMillis() + WAIT_MS;
        while (p.count(prefix) < n && System.currentTimeMillis() < deadline) {
            Thread.sleep(20);
        }
        assertEquals(p.user + ": " + prefix + "; so far " + p.soFar(), n, p.count(prefix));
    }

    @Test
    public void sessionsAndBytesAcrossTwoJvms() throws Exception {
        assertEquals(0, bob.call("rtm-join s1"));
        bob.expect("ev rtm-join:s1:0");
        assertEquals(0, alice.call("rtm-join s1"));
        alice.expect("ev rtm-join:s1:0");
        bob.expect("ev ujoin:s1:alice");

        // Zeros inside and at both ends; a broadcast; an empty array.
        assertEquals(0, alice.call("send s1 bob 000100ff0078"));
        String msg = bob.expect("ev msg:s1:alice:");
        assertTrue(msg, msg.matches("ev msg:s1:alice:(true|false):000100ff0078 @" + DISPATCHER));
        assertEquals(0, alice.call("bcast s1 00000000"));
        awaitCount(bob, "ev msg:s1:alice:", 2);
        assertTrue("the broadcast; " + bob.soFar(), bob.any("ev msg:s1:alice:(true|false):00000000 @" + DISPATCHER));
        assertEquals(0, alice.call("send s1 bob -"));
        awaitCount(bob, "ev msg:s1:alice:", 3);
        assertTrue("an empty array arrives as size 0; " + bob.soFar(),
                bob.any("ev msg:s1:alice:(true|false): @" + DISPATCHER));

        // The client's refusals pass through; a null array stops here.
        StringBuilder big = new StringBuilder();
        for (int i = 0; i < 32769; i++) {
            big.append("00");
        }
        assertEquals("above the largest message", -5, alice.call("send s1 bob " + big));
        assertEquals("a session not joined", -7, alice.call("send s2 bob 01"));
        assertEquals("a broadcast to a session not joined", -7, alice.call("bcast s2 01"));
        assertEquals("no array", -1, alice.call("send s1 bob null"));
        assertEquals("no array to broadcast", -1, alice.call("bcast s1 null"));
        assertEquals("more messages within a second than allowed", -6, alice.call("flood s1 bob 200 01"));

        // Leave and close with their results and the other side's events.
        assertEquals(0, alice.call("rtm-leave s1"));
        alice.expect("ev rtm-leave:s1:0");
        bob.expect("ev uleave:s1:alice");
        assertEquals(0, bob.call("rtm-close s1"));
        bob.expect("ev rtm-close:s1:0");
    }
}
