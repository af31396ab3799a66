package com.vela.rtc;

/** The process-wide engine functions: the SDK version, the log folder and level. */
public final class VelaRtcEngineImpl {
    static {
        NativeLibrary.load();
    }

    private VelaRtcEngineImpl() {}

    public static native String nativeGetSDKVersion();
    public static native int nativeSetLogDirPath(String path);
    public static native void nativeSetLogLevel(int level);
}
