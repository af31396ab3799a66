package com.vela.rtc.test;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertTrue;

import java.io.BufferedReader;
import java.io.File;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStreamWriter;
import java.io.Writer;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;

/**
 * A peer JVM of an end-to-end test, one engine each: commands go to its standard input, its output lines are
 * kept; "r &lt;result&gt;" lines answer commands, and any complaint of its JNI checker fails quit().
 */
final class PeerJvm {
    static final long WAIT_MS = 20000;

    final String user;
    final Process process;
    final Writer in;
    final List<String> lines = new ArrayList<>();
    final List<String> complaints = new ArrayList<>();
    int answered;

    /**
     * Starts main of `main` in a JVM like this one (-Xcheck:jni, the same class and library path and JNI
     * library) with `args`, trusting `ca` through SSL_CERT_FILE and with a state folder of its own under
     * `workDir` (the engine keeps the server settings of its last join there).
     */
    PeerJvm(String user, Class<?> main, String ca, File workDir, String... args) throws IOException {
        this.user = user;
        String java = System.getProperty("java.home") + "/bin/java";
        List<String> command = new ArrayList<>(Arrays.asList(java, "-Xcheck:jni",
                "-Djava.library.path=" + System.getProperty("java.library.path"),
                "-Dvela.jni.library=" + System.getProperty("vela.jni.library", "VelaRtcJniTest"),
                "-cp", System.getProperty("java.class.path"), main.getName()));
        command.addAll(Arrays.asList(args));
        ProcessBuilder pb = new ProcessBuilder(command);
        pb.environment().put("SSL_CERT_FILE", ca);
        pb.environment().put("LANG", "C.UTF-8");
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
                || line.contains("FATAL ERROR in native method") || line.contains("handler modified!")) {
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

    /** The lines that start with prefix, in order, once there are at least n of them; null on timeout. */
    synchronized List<String> awaitAll(String prefix, int n, long waitMs) throws InterruptedException {
        long end = System.currentTimeMillis() + waitMs;
        while (true) {
            List<String> found = new ArrayList<>();
            for (String l : lines) {
                if (l.startsWith(prefix)) {
                    found.add(l);
                }
            }
            long left = end - System.currentTimeMillis();
            if (found.size() >= n) {
                return found;
            }
            if (left <= 0) {
                return null;
            }
            wait(left);
        }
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
        if (line == null) {
            assertNotNull(user + ": " + prefix + "; so far " + soFar(), line);
        }
        return line;
    }

    /** The lines so far, as one text. */
    synchronized String soFar() {
        return lines.toString();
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
