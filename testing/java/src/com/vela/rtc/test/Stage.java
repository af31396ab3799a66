package com.vela.rtc.test;

import com.vela.rtc.NativeLibrary;

/** The loopback servers of the test library (libVelaRtcJniTest.so), started and scripted from Java. */
public final class Stage {
    static {
        NativeLibrary.load();
    }

    private Stage() {}

    /** "" when the join stage can run here, else why not. */
    public static native String joinStageUnavailable();
    /** The work folder of the process's engines, or "" when the stage did not start. */
    public static native String startJoinStage();
    public static native void stopJoinStage();
    public static native String schedulingUrl();
    public static native String appToken();
    public static native String joinExtras();
    public static native void answerJoins(String channel, String user);
}
