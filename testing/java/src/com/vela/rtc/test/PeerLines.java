package com.vela.rtc.test;

/** What the main of a peer JVM reports to PeerJvm: one line each on standard output. */
final class PeerLines {
    private PeerLines() {}

    static synchronized void emit(String line) {
        System.out.println(line);
        System.out.flush();
    }

    /** The engine listener of a peer: its join as "ev join:<r>", the other users as "ev online:<uid>". */
    public static final class JoinEvents extends RecordingEngineListener {
        @Override
        public void onJoinChannelResult(int result, String channel, String userId, int elapsed) {
            emit("ev join:" + result);
        }

        @Override
        public void onRemoteUserOnLineNotify(String uid, int elapsed) {
            emit("ev online:" + uid);
        }
    }
}
