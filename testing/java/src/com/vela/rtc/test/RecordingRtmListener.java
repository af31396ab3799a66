package com.vela.rtc.test;

import java.util.ArrayList;
import java.util.List;

/**
 * Records the ten messaging events as lines: "state:<s>:<r>", "join:<sid>:<r>", "leave:<sid>:<r>",
 * "close:<sid>:<r>", "removed:<sid>:<r>", "create:<sid>", "sclose:<sid>", "ujoin:<sid>:<uid>",
 * "uleave:<sid>:<uid>", "msg:<sid>:<uid>:<flag>:<size>"; messages also keep their bytes.
 */
public class RecordingRtmListener {
    /** One message. */
    public static final class Message {
        public final String sessionId;
        public final String uid;
        public final boolean flag;
        public final byte[] data;
        public final String thread;

        Message(String sessionId, String uid, boolean flag, byte[] data) {
            this.sessionId = sessionId;
            this.uid = uid;
            this.flag = flag;
            this.data = data;
            this.thread = Thread.currentThread().getName();
        }
    }

    private final List<String> events = new ArrayList<>();
    private final List<Message> messages = new ArrayList<>();

    public void onRtmServerStateChanged(int state, int reason) {
        add("state:" + state + ":" + reason);
    }

    public void onJoinSessionResult(String sessionId, int result) {
        add("join:" + sessionId + ":" + result);
    }

    public void onLeaveSessionResult(String sessionId, int result) {
        add("leave:" + sessionId + ":" + result);
    }

    public void onCloseSessionResult(String sessionId, int result) {
        add("close:" + sessionId + ":" + result);
    }

    public void onRemovedFromSession(String sessionId, int reason) {
        add("removed:" + sessionId + ":" + reason);
    }

    public void onSessionCreate(String sessionId) {
        add("create:" + sessionId);
    }

    public void onSessionClose(String sessionId) {
        add("sclose:" + sessionId);
    }

    public void onSessionRemoteUserJoin(String sessionId, String uid) {
        add("ujoin:" + sessionId + ":" + uid);
    }

    public void onSessionRemoteUserLeave(String sessionId, String uid) {
        add("uleave:" + sessionId + ":" + uid);
    }

    public void onMessage(String sessionId, String uid, boolean flag, byte[] data) {
        synchronized (events) {
            messages.add(new Message(sessionId, uid, flag, data));
        }
        add("msg:" + sessionId + ":" + uid + ":" + flag + ":" + data.length);
    }

    /** Keeps one event line; a subclass may send the lines elsewhere instead. */
    protected void add(String line) {
        synchronized (events) {
            events.add(line);
            events.notifyAll();
        }
    }

    public List<String> events() {
        synchronized (events) {
            return new ArrayList<>(events);
        }
    }

    public List<Message> messages() {
        synchronized (events) {
            return new ArrayList<>(messages);
        }
    }

    /** Waits for a line starting with prefix; the line, or null on timeout. */
    public String await(String prefix, long timeoutMs) throws InterruptedException {
        long end = System.currentTimeMillis() + timeoutMs;
        synchronized (events) {
            while (true) {
                for (String e : events) {
                    if (e.startsWith(prefix)) {
                        return e;
                    }
                }
                long left = end - System.currentTimeMillis();
                if (left <= 0) {
                    return null;
                }
                events.wait(left);
            }
        }
    }
}
