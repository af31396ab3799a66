package com.vela.rtc;

/** Real-time messaging of an engine; the first argument is the engine handle. */
public final class VelaRtmClientImpl {
    static {
        NativeLibrary.load();
    }

    private VelaRtmClientImpl() {}

    public static native void nativeSetListener(long handle, Object listener);
    public static native int nativeJoinSession(long handle, String sessionId);
    public static native int nativeLeaveSession(long handle, String sessionId);
    public static native int nativeCloseSession(long handle, String sessionId);
    public static native int nativeSendData(long handle, String sessionId, String userId, byte[] data);
    public static native int nativeBroadcastData(long handle, String sessionId, byte[] data);
}
