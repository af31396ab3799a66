package com.vela.rtc.test;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertTrue;
import static org.junit.Assume.assumeTrue;

import java.io.BufferedReader;
import java.io.File;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStreamWriter;
import java.io.Writer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.AfterClass;
import org.junit.BeforeClass;
import org.junit.Test;

/**
 * Messaging between two engines, each in a JVM of its own (MessagingPeer), over the loopback messaging stage that
 * this JVM runs: sessions are joined, left and closed with their results and events, bytes with zeros arrive
 * unchanged on the dispatcher thread, the client's refusals pass through and a null array is refused here.
 */
public class MessagingTest {
    static final long WAIT_MS = 20000;
    static final String CHANNEL = "msg";
    static final String DISPATCHER = "kiso-rtc-messag";

    static File workDir;
    static Peer alice;
    static Peer bob;

    /** A peer JVM and what it printed. */
    static final class Peer {
        final String user;
        final Process process;
        final Writer in;
        final List<String> lines = new ArrayList<>();
        final List<String> complaints = new ArrayList<>();
        int answered;

        Peer(String user) throws IOException {
            this.user = user;
            String java = System.getProperty("java.home") + "/bin/java";
            ProcessBuilder pb = new ProcessBuilder(java, "-Xcheck:jni",
                    "-Djava.library.path=" + System.getProperty("java.library.path"),
                    "-Dvela.jni.library=" + System.getProperty("vela.jni.library", "VelaRtcJniTest"),
                    "-cp", System.getProperty("java.class.path"), MessagingPeer.class.getName(), user,
                    Stage.messagingSchedulingUrl(), Stage.messagingAppToken(), Stage.messagingSchedulingCa(),
                    workDir.getPath(), Stage.messagingExtras(), CHANNEL);
            pb.environment().put("SSL_CERT_FILE", Stage.messagingSignalCa());
            pb.environment().put("LANG", "C.UTF-8");
            // The engine keeps the server settings of its last join in the
            // user's state folder: each peer has its own.
            pb.environment().put("XDG_STATE_HOME", workDir.getPath() + "/" + user + "-xdg");
            pb.redirectErrorStream(true);
            process = pb.start();
            in = new OutputStreamWriter(process.getOutputStream(), StandardCharsets.UTF_8);
            Thread reader = new Thread(() -> {
                try (BufferedReader out = new BufferedReader(
                        new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8))) {
                    for (String line; (line = out.readLine()) != null;) {
                        add(line);
                    }
                } catch (IOException e) {
                    add("reader: " + e);
                }
            }, user + "-reader");
            reader.setDaemon(true);
            reader.start();
        }

        synchronized void add(String line) {
            if (line.contains("WARNING in native method") || line.contains("JNI local refs")
                    || line.contains("FATAL ERROR in native method")) {
                complaints.add(line);
            }
            lines.add(line);
            notifyAll();
        }

        /** The first line that starts with prefix, waiting; null on timeout. */
        synchronized String await(String prefix) throws InterruptedException {
            long end = System.currentTimeMillis() + WAIT_MS;
            while (true) {
                for (String l : lines) {
                    if (l.startsWith(prefix)) {
                        return l;
                    }
                }
                long left = end - System.currentTimeMillis();
                if (left <= 0) {
                    return null;
                }
                wait(left);
            }
        }

        synchronized boolean any(String regex) {
            for (String l : lines) {
                if (l.matches(regex)) {
                    return true;
                }
            }
            return false;
        }

        synchronized int count(String prefix) {
            int n = 0;
            for (String l : lines) {
                if (l.startsWith(prefix)) {
                    n++;
                }
            }
            return n;
        }

        /** Sends a command; its result. */
        int call(String command) throws Exception {
            synchronized (this) {
                in.write(command + "\n");
                in.flush();
            }
            long end = System.currentTimeMillis() + WAIT_MS;
            synchronized (this) {
                while (true) {
                    int seen = 0;
                    for (String l : lines) {
                        if (l.startsWith("r ") && ++seen > answered) {
                            answered++;
                            return Integer.parseInt(l.substring(2));
                        }
                    }
                    long left = end - System.currentTimeMillis();
                    assertTrue(user + " answers " + command + "; so far " + lines, left > 0);
                    wait(left);
                }
            }
        }

        String expect(String prefix) throws InterruptedException {
            String line = await(prefix);
            assertNotNull(user + ": " + prefix + "; so far " + lines, line);
            return line;
        }

        void quit() throws Exception {
            if (process.isAlive()) {
                call("quit");
                process.waitFor(10, TimeUnit.SECONDS);
            }
            process.destroyForcibly();
            assertEquals(user + "'s JVM checker: " + complaints, 0, complaints.size());
        }
    }

    @BeforeClass
    public static void startStage() throws Exception {
        String why = Stage.startMessagingStage();
        assumeTrue("messaging stage unavailable: " + why, why.isEmpty());
        workDir = Files.createTempDirectory("vela-jni-msg").toFile();
        assertTrue(Stage.answerJoinsOverLink(CHANNEL, "alice"));
        assertTrue(Stage.answerJoinsOverLink(CHANNEL, "bob"));
        alice = new Peer("alice");
        bob = new Peer("bob");
        for (Peer p : new Peer[] {alice, bob}) {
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
            for (Peer p : new Peer[] {alice, bob}) {
                if (p != null) {
                    p.quit();
                }
            }
        } finally {
            Stage.stopMessagingStage();
        }
    }

    static void awaitCount(Peer p, String prefix, int n) throws InterruptedException {
        long deadline = System.currentTimeMillis() + WAIT_MS;
        while (p.count(prefix) < n && System.currentTimeMillis() < deadline) {
            Thread.sleep(20);
        }
        assertEquals(p.user + ": " + prefix + "; so far " + p.lines, n, p.count(prefix));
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
        assertTrue("the broadcast; " + bob.lines, bob.any("ev msg:s1:alice:(true|false):00000000 @" + DISPATCHER));
        assertEquals(0, alice.call("send s1 bob -"));
        awaitCount(bob, "ev msg:s1:alice:", 3);
        assertTrue("an empty array arrives as size 0; " + bob.lines,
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
