package com.vela.rtc.test;

import static com.vela.rtc.test.PeerLines.emit;

import com.vela.rtc.JoinConfig;
import com.vela.rtc.VelaRtcEngineNative;
import com.vela.rtc.VelaRtmClientImpl;
import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.util.HexFormat;

/**
 * One engine in a JVM of its own on the messaging stage, driven by lines on standard input and reporting on
 * standard output. Arguments: user, scheduling URL, app token, scheduling CA, work folder, extras, channel.
 * Commands (each answered "r &lt;result&gt;"): "join", "rtm-join|rtm-leave|rtm-close &lt;sid&gt;",
 * "send &lt;sid&gt; &lt;uid&gt; &lt;hex&gt;", "bcast &lt;sid&gt; &lt;hex&gt;" ("-" is no bytes, "null" no array),
 * "flood &lt;sid&gt; &lt;uid&gt; &lt;n&gt; &lt;hex&gt;" (n sends at once: the first refusal, 0 for none), "quit".
 * Events: "ev join:&lt;r&gt;", "ev online:&lt;uid&gt;" and the messaging listener's lines, messages as
 * "ev msg:&lt;sid&gt;:&lt;uid&gt;:&lt;flag&gt;:&lt;hex&gt;" with the thread they arrived on after " @".
 */
public final class MessagingPeer {
    private MessagingPeer() {}

    static String hex(byte[] data) {
        return HexFormat.of().formatHex(data);
    }

    static byte[] bytes(String hex) {
        if (hex.equals("null")) {
            return null;
        }
        return hex.equals("-") ? new byte[0] : HexFormat.of().parseHex(hex);
    }

    /**
     * The messaging listener of the peer: every event as "ev " and the recording listener's line, but the
     * session results as "rtm-join|rtm-leave|rtm-close" and messages with their bytes and thread.
     */
    public static final class Listener extends RecordingRtmListener {
        @Override
        protected void add(String line) {
            emit("ev " + line);
        }

        @Override
        public void onJoinSessionResult(String sessionId, int result) {
            emit("ev rtm-join:" + sessionId + ":" + result);
        }

        @Override
        public void onLeaveSessionResult(String sessionId, int result) {
            emit("ev rtm-leave:" + sessionId + ":" + result);
        }

        @Override
        public void onCloseSessionResult(String sessionId, int result) {
            emit("ev rtm-close:" + sessionId + ":" + result);
        }

        @Override
        public void onMessage(String sessionId, String uid, boolean flag, byte[] data) {
            emit("ev msg:" + sessionId + ":" + uid + ":" + flag + ":" + hex(data) + " @"
                    + Thread.currentThread().getName());
        }
    }

    public static void main(String[] args) throws Exception {
        String user = args[0];
        String url = args[1];
        String token = args[2];
        Stage.preparePeer(args[4], user, args[3]);
        long h = VelaRtcEngineNative.create(args[5]);
        String channel = args[6];
        VelaRtcEngineNative.setListener(h, new PeerLines.JoinEvents());
        VelaRtmClientImpl.nativeSetListener(h, new Listener());
        emit("ready");
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
        for (String line; (line = in.readLine()) != null;) {
            String[] w = line.trim().split(" ");
            int r;
            switch (w[0]) {
                case "join":
                    r = VelaRtcEngineNative.joinChannel(h, new JoinConfig(channel, user, "app-e2e", token, url), user);
                    break;
                case "rtm-join":
                    r = VelaRtmClientImpl.nativeJoinSession(h, w[1]);
                    break;
                case "rtm-leave":
                    r = VelaRtmClientImpl.nativeLeaveSession(h, w[1]);
                    break;
                case "rtm-close":
                    r = VelaRtmClientImpl.nativeCloseSession(h, w[1]);
                    break;
                case "send":
                    r = VelaRtmClientImpl.nativeSendData(h, w[1], w[2], bytes(w[3]));
                    break;
                case "bcast":
                    r = VelaRtmClientImpl.nativeBroadcastData(h, w[1], bytes(w[2]));
                    break;
                case "flood": {
                    // n messages at once: the first refusal, 0 when none
                    r = 0;
                    byte[] data = bytes(w[4]);
                    for (int i = Integer.parseInt(w[3]); i > 0 && r == 0; i--) {
                        r = VelaRtmClientImpl.nativeSendData(h, w[1], w[2], data);
                    }
                    break;
                }
                case "quit":
                    VelaRtcEngineNative.destroy(h);
                    emit("r 0");
                    return;
                default:
                    r = Integer.MIN_VALUE;
            }
            emit("r " + r);
        }
        VelaRtcEngineNative.destroy(h);
    }
}
