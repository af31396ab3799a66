package com.vela.rtc;

/**
 * Loads the JNI library once, from java.library.path (libVelaRTC.so beside it): libVelaRtcJni.so, or the
 * library the property "vela.jni.library" names (a build of the same natives with the engine linked in).
 */
public final class NativeLibrary {
    private static boolean loaded;

    private NativeLibrary() {}

    public static synchronized void load() {
        if (loaded) {
            return;
        }
        System.loadLibrary(System.getProperty("vela.jni.library", "VelaRtcJni"));
        loaded = true;
    }
}
