package com.vela.demo;

import com.vela.rtc.JoinConfig;
import com.vela.rtc.VelaRtcEngineImpl;
import com.vela.rtc.VelaRtcEngineNative;
import com.vela.rtc.VelaRtmClientImpl;
import java.nio.charset.StandardCharsets;
import java.util.HashMap;
import java.util.Locale;
import java.util.Map;
import java.util.concurrent.atomic.AtomicBoolean;

/**
 * One application of the call demo written in Java over libVelaRtcJni.so: its engine joins the channel,
 * publishes a camera of pushed counter frames and its microphone, subscribes to the peer, and once a second
 * prints what it receives (the peer's video size, frames and counter, the level and frequency of the audio it
 * plays, the round trip and receive bitrate), its own quality from the engine's statistics (and its
 * network-quality event once one came: the binding has no quality report), and, with messaging, sends the peer a stamped message and prints the peer's with their one-way
 * latency. After the call it leaves, then waits for standard input to end (the demo meanwhile waits for its log
 * upload) before it destroys the engine. Exit status 0 unless a join, the peer's video, its tone, a message or
 * the statistics did not come.
 *
 * Arguments: --engine USER --peer USER --channel NAME --scheduling URL --app ID --token TOKEN --extras JSON
 * --dir WORK_DIR --base COUNTER --peer-hz HZ --seconds N --transport TEXT [--messaging].
 */
public final class CallDemoPeer {
    private static final int WIDTH = 640;
    private static final int HEIGHT = 360;
    private static final int FPS = 15;
    private static final int WAIT_MS = 20000;

    private CallDemoPeer() {}

    static String user = "";

    static void print(String text) {
        synchronized (System.out) {
            System.out.printf("[%-5s] %s%n", user, text);
            System.out.flush();
        }
    }

    /** The engine's events: printed, and kept for the waits and the per-second lines. */
    public static final class Events {
        private final Map<String, Boolean> seen = new HashMap<>();
        private long[] stats;
        private String quality;
        private int joinResult = Integer.MIN_VALUE;

        private synchronized void mark(String what) {
            seen.put(what, true);
            notifyAll();
        }

        synchronized boolean waitFor(String what, int timeoutMs) throws InterruptedException {
            long deadline = System.currentTimeMillis() + timeoutMs;
            while (!seen.containsKey(what)) {
                long remaining = deadline - System.currentTimeMillis();
                if (remaining <= 0) {
                    return false;
                }
                wait(remaining);
            }
            return true;
        }

        public void onJoinChannelResult(int result, String channel, String uid, int elapsed) {
            print(result == 0 ? "joined channel \"" + channel + "\" as " + uid + " (" + elapsed + " ms)"
                    : "join failed: " + result);
            synchronized (this) {
                joinResult = result;
            }
            mark("join");
        }

        synchronized int joinResult() {
            return joinResult;
        }

        public void onLeaveChannelResult(int result) {
            // The demo's engine process waits for the log upload on this line.
            print("left the channel, result " + result);
            mark("leave");
        }

        public void onRemoteUserOnLineNotify(String uid, int elapsed) {
            print(uid + " is online");
            mark("online:" + uid);
        }

        public void onRemoteUserOffLineNotify(String uid, int reason) {
            print(uid + " went offline (" + (reason == 0 ? "left" : "dropped") + ")");
        }

        public void onFirstVideoFrameReceived(String uid, int track, int elapsed) {
            print("first video frame of " + uid + " after " + elapsed + " ms");
        }

        public void onBye(int code) {
            print("the server said goodbye (" + code + ")");
        }

        public void onError(int error, String msg) {
            print("error " + error + ": " + msg);
        }

        public void onVideoSubscribeStateChanged(String uid, int oldState, int newState, int elapsed,
                String channel) {
            if (newState == VelaRtcEngineNative.SUBSCRIBED) {
                mark("video:" + uid);
            }
        }

        /** The engine's quality state of this user (uid ""): up- and downlink. */
        public void onNetworkQualityChanged(String uid, int up, int down) {
            if (uid == null || uid.isEmpty()) {
                synchronized (this) {
                    quality = "network up " + level(up) + ", down " + level(down);
                }
            }
        }

        public void onStats(long duration, long sentBytes, long sentAudioBytes, long sentVideoBytes, int sentBitrate,
                int sentAudioBitrate, int sentVideoBitrate, int sendLossRate, long receivedBytes,
                int receivedPackets, long receivedAudioBytes, long receivedVideoBytes, int receivedBitrate,
                int receivedAudioBitrate, int receivedVideoBitrate, int receiveLossRate, long lostPackets,
                int lastmileDelay, int joinTimeOffset, int systemCpu, int appCpu) {
            synchronized (this) {
                stats = new long[] {sentBitrate, receivedBitrate, sendLossRate, receiveLossRate, lastmileDelay};
            }
        }

        /** sent and received kbps, send and receive loss %, half the round trip; null before the first. */
        synchronized long[] stats() {
            return stats == null ? null : stats.clone();
        }

        synchronized String quality() {
            return quality;
        }

        private static String level(int q) {
            switch (q) {
                case 0:
                    return "good";
                case 1:
                    return "poor";
                case 2:
                    return "bad";
                default:
                    return "unknown";
            }
        }
    }

    /** The peer's camera frames: counted, their size and last counter kept. */
    public static final class Frames {
        private final String peer;
        private int frames;
        private int width;
        private int height;
        private int counter = -1;

        Frames(String peer) {
            this.peer = peer;
        }

        public int onGetVideoFormatPreference() {
            return VelaRtcEngineNative.PIXEL_I420;
        }

        public synchronized boolean onRemoteVideoFrame(String uid, int track, byte[] data, int pixelFormat,
                int width, int height, int stride0, int stride1, int stride2, int offset0, int offset1,
                int offset2, int rotation, long timestamp) {
            if (!peer.equals(uid) || track != VelaRtcEngineNative.TRACK_CAMERA || width <= 0 || height <= 0) {
                return true;
            }
            frames++;
            this.width = width;
            this.height = height;
            int decoded = CounterPattern.decode(data, offset0, stride0, width, height);
            if (decoded >= 0) {
                counter = decoded;
            }
            return true;
        }

        /** frames, width, height, last counter (-1 before one was read). */
        synchronized int[] figures() {
            return new int[] {frames, width, height, counter};
        }
    }

    /** The messaging session: joined once the service is available; the peer's messages printed with latency. */
    public static final class Chat {
        private final long handle;
        private final String peer;
        private final String session;
        private volatile boolean peerIn;
        private int received;

        Chat(long handle, String peer, String session) {
            this.handle = handle;
            this.peer = peer;
            this.session = session;
        }

        public void onRtmServerStateChanged(int state, int reason) {
            boolean available = state == VelaRtmClientImpl.SERVER_AVAILABLE;
            print("messaging service " + (available ? "available" : "unavailable") + " (reason " + reason + ")");
            if (available) {
                int rc = VelaRtmClientImpl.nativeJoinSession(handle, session);
                if (rc != 0) {
                    print("JoinSession refused: " + rc);
                }
            }
        }

        public void onJoinSessionResult(String joined, int result) {
            print("joined messaging session \"" + joined + "\", result " + result);
        }

        public void onSessionRemoteUserJoin(String in, String uid) {
            if (peer.equals(uid)) {
                print(peer + " is in the messaging session");
                peerIn = true;
            }
        }

        public void onSessionRemoteUserLeave(String in, String uid) {
            if (peer.equals(uid)) {
                peerIn = false;
            }
        }

        /** The payload is "&lt;text&gt;|&lt;sending instant in monotonic ns&gt;", one clock for the host. */
        public void onMessage(String in, String uid, boolean broadcast, byte[] data) {
            long now = System.nanoTime();
            String payload = new String(data, StandardCharsets.UTF_8);
            int bar = payload.lastIndexOf('|');
            long sent = 0;
            try {
                sent = bar < 0 ? 0 : Long.parseLong(payload.substring(bar + 1));
            } catch (NumberFormatException e) {
                sent = 0;
            }
            if (sent <= 0) {
                print("message from " + uid + " without a stamp");
                return;
            }
            print(String.format(Locale.ROOT, "message from %s: \"%s\" (one way %.2f ms)", uid,
                    payload.substring(0, bar), (now - sent) / 1e6));
            if (peer.equals(uid)) {
                synchronized (this) {
                    received++;
                }
            }
        }

        /** One stamped message to the peer once it is in the session; false before or when refused. */
        boolean send(String text) {
            if (!peerIn) {
                return false;
            }
            byte[] payload = (text + "|" + System.nanoTime()).getBytes(StandardCharsets.UTF_8);
            return VelaRtmClientImpl.nativeSendData(handle, session, peer, payload) == 0;
        }

        synchronized int received() {
            return received;
        }
    }

    public static void main(String[] argv) throws Exception {
        Map<String, String> a = new HashMap<>();
        boolean messaging = false;
        for (int i = 0; i < argv.length; i++) {
            if (argv[i].equals("--messaging")) {
                messaging = true;
            } else if (argv[i].startsWith("--") && i + 1 < argv.length) {
                a.put(argv[i].substring(2), argv[++i]);
            } else {
                System.err.println("CallDemoPeer: unexpected argument " + argv[i]);
                System.exit(2);
            }
        }
        user = a.getOrDefault("engine", "");
        final String peer = a.getOrDefault("peer", "");
        final String channel = a.getOrDefault("channel", "demo");
        final int base = Integer.parseInt(a.getOrDefault("base", "0"));
        final int peerHz = Integer.parseInt(a.getOrDefault("peer-hz", "440"));
        final int seconds = Integer.parseInt(a.getOrDefault("seconds", "10"));
        final String dir = a.getOrDefault("dir", "/tmp");
        VelaRtcEngineImpl.nativeSetLogDirPath(dir + "/" + user + "-logs");
        print("signalling over " + a.getOrDefault("transport", "socket.io") + ", from Java (engine "
                + VelaRtcEngineImpl.nativeGetSDKVersion() + ", JVM " + System.getProperty("java.vm.version") + ")");
        final long h = VelaRtcEngineNative.create(a.getOrDefault("extras", ""));
        if (h == 0) {
            print("no engine");
            System.exit(1);
        }
        Events events = new Events();
        VelaRtcEngineNative.setListener(h, events);
        VelaRtcEngineNative.setVideoEncoderConfiguration(h, WIDTH, HEIGHT, FPS, 0, 0, 0, 0);
        VelaRtcEngineNative.setExternalVideoSource(h, true, VelaRtcEngineNative.TRACK_CAMERA);
        ToneReader playback = new ToneReader();
        VelaRtcEngineNative.registerAudioFrameObserver(h, playback);
        VelaRtcEngineNative.enableAudioFrameObserver2(h, true, VelaRtcEngineNative.AUDIO_POSITION_PLAYBACK);
        Frames frames = new Frames(peer);
        VelaRtcEngineNative.registerVideoFrameObserver(h, frames);
        VelaRtcEngineNative.enableVideoFrameObserver(h, true, VelaRtcEngineNative.VIDEO_POSITION_REMOTE);
        VelaRtcEngineNative.subscribeAllRemoteAudioStreams(h, true);
        VelaRtcEngineNative.subscribeAllRemoteVideoStreams(h, true);
        VelaRtcEngineNative.publishLocalAudioStream(h, true);
        VelaRtcEngineNative.publishLocalVideoStream(h, true);
        final AtomicBoolean running = new AtomicBoolean(true);
        Thread camera = new Thread(() -> pushCamera(h, base, running), "demo-camera");
        camera.start();
        Chat chat = new Chat(h, peer, channel + "-chat");
        if (messaging) {
            VelaRtmClientImpl.nativeSetListener(h, chat);
        }

        long start = System.currentTimeMillis();
        int rc = VelaRtcEngineNative.joinChannel(h, new JoinConfig(channel, user, a.get("app"), a.get("token"),
                a.get("scheduling")), user);
        boolean ok = rc == 0 && events.waitFor("join", WAIT_MS) && events.joinResult() == 0;
        if (rc != 0) {
            print("JoinChannel refused: " + rc);
        }
        boolean heardPeer = false;
        int framesAtEnd = 0;
        int counterAtEnd = -1;
        if (ok) {
            print("join took " + (System.currentTimeMillis() - start) + " ms from JoinChannel");
            ok = events.waitFor("online:" + peer, WAIT_MS);
        }
        if (ok) {
            if (!events.waitFor("video:" + peer, WAIT_MS)) {
                print("the camera of " + peer + " was not subscribed");
            }
            int lastFrames = frames.figures()[0];
            for (int second = 1; second <= seconds; second++) {
                Thread.sleep(1000);
                int[] f = frames.figures();
                int[] tone = playback.read();
                if (tone[1] > 0 && Math.abs(tone[1] - peerHz) <= 15) {
                    heardPeer = true;
                }
                long[] s = events.stats();
                String network = s == null ? "no statistics yet"
                        : String.format(Locale.ROOT, "rtt %d ms, receive %d kbps", 2 * s[4], s[1]);
                print(String.format(Locale.ROOT,
                        "from %s: video %dx%d, %d frames decoded, %d fps (counter %d) | audio %d dBFS, %s | %s",
                        peer, f[1], f[2], f[0], f[0] - lastFrames, f[3], tone[0],
                        tone[1] > 0 ? tone[1] + " Hz" : "silent", network));
                String q = events.quality();
                if (s != null) {
                    print(String.format(Locale.ROOT,
                            "own quality: %s, loss %d %% up, %d %% down, rtt %d ms, send %d kbps, receive %d kbps",
                            q == null ? "network quality not reported" : q, s[2], s[3], 2 * s[4], s[0], s[1]));
                } else {
                    print("own quality: no report yet");
                }
                lastFrames = f[0];
                if (messaging) {
                    chat.send("hello from " + user + " #" + second);
                }
            }
            int[] f = frames.figures();
            framesAtEnd = f[0];
            counterAtEnd = f[3];
            if (framesAtEnd == 0) {
                print("no video received from " + peer);
            } else if (counterAtEnd < 0) {
                print("no counter read in the video of " + peer);
            }
            if (!heardPeer) {
                print("did not hear the tone of " + peer);
            }
            if (messaging && chat.received() == 0) {
                print("no message received from " + peer);
            }
        }
        // The binding has no quality report: the quality line is made of the
        // statistics, and of the network-quality event when it came.
        boolean reported = events.stats() != null;
        if (ok && !reported) {
            print("the engine gave no statistics");
        }
        running.set(false);
        camera.join();
        VelaRtcEngineNative.leaveChannel(h);
        ok = events.waitFor("leave", WAIT_MS) && ok;
        // The demo waits for this engine's log upload, then ends standard input.
        while (System.in.read() >= 0) {
            continue;
        }
        VelaRtcEngineNative.enableAudioFrameObserver2(h, false, VelaRtcEngineNative.AUDIO_POSITION_PLAYBACK);
        VelaRtcEngineNative.registerAudioFrameObserver(h, null);
        VelaRtcEngineNative.enableVideoFrameObserver(h, false, VelaRtcEngineNative.VIDEO_POSITION_REMOTE);
        VelaRtcEngineNative.registerVideoFrameObserver(h, null);
        VelaRtcEngineNative.setListener(h, null);
        if (messaging) {
            VelaRtmClientImpl.nativeSetListener(h, null);
        }
        VelaRtcEngineNative.destroy(h);
        boolean messaged = !messaging || chat.received() > 0;
        System.exit(ok && framesAtEnd > 0 && counterAtEnd >= 0 && heardPeer && messaged && reported ? 0 : 1);
    }

    /** The camera: counter frames from `base` on at a steady rate until `running` is cleared. */
    static void pushCamera(long h, int base, AtomicBoolean running) {
        byte[] frame = new byte[WIDTH * HEIGHT * 3 / 2];
        int[] strides = {WIDTH, WIDTH / 2, WIDTH / 2};
        long next = System.nanoTime();
        for (int n = 0; running.get(); n++) {
            CounterPattern.draw((base + n) % CounterPattern.MODULO, frame, WIDTH, HEIGHT);
            VelaRtcEngineNative.pushExternalVideoFrame(h, VelaRtcEngineNative.PIXEL_I420, WIDTH, HEIGHT, 0, 3,
                    strides, frame, n, VelaRtcEngineNative.TRACK_CAMERA);
            next += 1_000_000_000L / FPS;
            long wait = next - System.nanoTime();
            if (wait > 0) {
                try {
                    Thread.sleep(wait / 1_000_000L, (int) (wait % 1_000_000L));
                } catch (InterruptedException e) {
                    return;
                }
            }
        }
    }
}
