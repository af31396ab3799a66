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

    // The messaging stage: a conference-over-link server beside the join
    // stage's fixtures, for engines in JVMs of their own.
    /** Starts it: "" on success, else why it did not start. */
    public static native String startMessagingStage();
    public static native void stopMessagingStage();
    public static native String messagingSchedulingUrl();
    public static native String messagingAppToken();
    /** The scheduling fixture's CA, which preparePeer trusts. */
    public static native String messagingSchedulingCa();
    /** The conference and link servers' CA, for SSL_CERT_FILE of a peer JVM. */
    public static native String messagingSignalCa();
    public static native String messagingExtras();
    /** The next joins of user are answered over the link in channel; false without the stage. */
    public static native boolean answerJoinsOverLink(String channel, String user);
    /** In a peer JVM before its first engine: folders under workDir, loopback HTTP-DNS, test audio, the CA. */
    public static native void preparePeer(String workDir, String user, String schedulingCa);

    // The call stage: the scheduling and conference fixtures with the
    // loopback media server, for engines in JVMs of their own.
    /** Starts it: "" on success, else why it did not start. */
    public static native String startCallStage();
    public static native void stopCallStage();
    public static native String callSchedulingUrl();
    /** The CA of both services, for preparePeer and SSL_CERT_FILE of a peer JVM. */
    public static native String callCa();
    public static native String callApp();
    public static native String callToken(String user);
    /** Announces the channel's conference mix, which carries the audio of the default path. */
    public static native boolean addCallConferenceMix(String channel);
    /** The channel's later logins are told the server forwards audio as an SFU. */
    public static native boolean offerCallAudioSfu(String channel);
    /** The media server's figures of the user's connection ("in" uplink, "out" downlink) as JSON; "" if none. */
    public static native String callConnectionStats(String user, String direction);
    /** In a peer JVM: mutes the recorded data of the engine behind handle (pushed audio still goes); its result. */
    public static native int muteRecordedData(long handle, boolean mute);
}
