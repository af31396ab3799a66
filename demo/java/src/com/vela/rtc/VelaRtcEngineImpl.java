package com.vela.rtc;

/** The process-wide engine functions of libVelaRtcJni.so. */
public final class VelaRtcEngineImpl {
    static {
        System.loadLibrary("VelaRtcJni");
    }

    private VelaRtcEngineImpl() {}

    public static native String nativeGetSDKVersion();
    public static native int nativeSetLogDirPath(String path);
    public static native void nativeSetLogLevel(int level);
}
