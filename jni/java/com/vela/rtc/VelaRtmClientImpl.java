package com.vela.rtc;

/**
 * The engine's messaging client; the first argument is the engine handle. The listener's methods are found by
 * name: onRtmServerStateChanged(int state, int reason), onJoinSessionResult(String session, int result),
 * onSessionRemoteUserJoin/Leave(String session, String uid), onMessage(String session, String uid,
 * boolean broadcast, byte[] data), and the session events; a missing one is skipped.
 */
public final class VelaRtmClientImpl {
    static {
        NativeLibrary.load();
    }

    /** onRtmServerStateChanged's state once the messaging service can be used. */
    public static final int SERVER_AVAILABLE = 1;

    private VelaRtmClientImpl() {}

    public static native void nativeSetListener(long handle, Object listener);
    public static native int nativeJoinSession(long handle, String sessionId);
    public static native int nativeLeaveSession(long handle, String sessionId);
    public static native int nativeCloseSession(long handle, String sessionId);
    public static native int nativeSendData(long handle, String sessionId, String userId, byte[] data);
    public static native int nativeBroadcastData(long handle, String sessionId, byte[] data);
}
