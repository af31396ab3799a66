package com.vela.rtc;

/** Loads the JNI library once: the shipped one, or the one the property "vela.jni.library" names. */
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
