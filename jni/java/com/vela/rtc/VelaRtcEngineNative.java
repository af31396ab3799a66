package com.vela.rtc;

/**
 * The engine natives; the first argument of each but create is the handle create returned, 0 when it failed and
 * otherwise an id that is never reused (a destroyed or unknown handle answers -1, false or null). Listeners and
 * observers are plain objects whose methods are found by name and signature; a missing method is skipped. Events
 * come on the engine's callback thread, frames on the media threads.
 */
public final class VelaRtcEngineNative {
    static {
        NativeLibrary.load();
    }

    /** Tracks and positions of the natives below. */
    public static final int TRACK_CAMERA = 1;
    public static final int PIXEL_I420 = 0;
    public static final int AUDIO_POSITION_PLAYBACK = 8;
    public static final int VIDEO_POSITION_REMOTE = 2;
    /** onVideoSubscribeStateChanged's state once a remote camera is subscribed. */
    public static final int SUBSCRIBED = 3;

    private VelaRtcEngineNative() {}

    public static native long create(String extras);
    public static native void destroy(long handle);
    public static native void setListener(long handle, Object listener);
    public static native int joinChannel(long handle, Object config, String userName);
    public static native int leaveChannel(long handle);
    public static native boolean isInCall(long handle);
    public static native int getCurrentConnectionStatus(long handle);
    public static native boolean isUserOnline(long handle, String uid);
    public static native String[] getOnlineRemoteUsers(long handle);
    public static native Object getUserInfo(long handle, String uid);
    public static native int publishLocalVideoStream(long handle, boolean enable);
    public static native int publishLocalAudioStream(long handle, boolean enable);
    public static native boolean isLocalVideoStreamPublished(long handle);
    public static native boolean isLocalAudioStreamPublished(long handle);
    public static native int muteLocalVideo(long handle, boolean mute, int track);
    public static native int muteLocalAudio(long handle, boolean mute);
    public static native int subscribeAllRemoteAudioStreams(long handle, boolean sub);
    public static native int subscribeAllRemoteVideoStreams(long handle, boolean sub);
    public static native int subscribeRemoteVideoStream(long handle, String uid, int track, boolean sub);
    public static native int setRemoteVideoStreamType(long handle, String uid, int streamType);
    public static native int setRemoteDefaultVideoStreamType(long handle, int streamType);
    public static native int enableLocalVideo(long handle, boolean enabled);
    public static native void setVideoEncoderConfiguration(long handle, int width, int height, int frameRate,
            int orientationMode, int rotation, int mirrorMode, int bitrate);
    public static native int setAudioProfile(long handle, int audioProfile, int audioScene);
    public static native int enableAudioVolumeIndication(long handle, int interval, int smooth, int reportVad);
    public static native int snapshotVideo(long handle, String userId, int track, String filePath);
    public static native int registerVideoFrameObserver(long handle, Object observer);
    public static native int registerAudioFrameObserver(long handle, Object observer);
    public static native int enableVideoFrameObserver(long handle, boolean enabled, int position);
    public static native int enableAudioFrameObserver2(long handle, boolean enabled, int position);
    public static native int enableAudioFrameObserver3(long handle, boolean enabled, int position, int sampleRate,
            int channels, boolean readOnly);
    public static native int setExternalVideoSource(long handle, boolean enable, int track);
    public static native int setExternalAudioSource(long handle, boolean enable, int sampleRate, int channels);
    public static native int pushExternalVideoFrame(long handle, int pixelFormat, int width, int height, int rotation,
            int count, int[] strides, byte[] data, long timestamp, int track);
    public static native int pushExternalAudioFrame(long handle, byte[] data, int bytesPerSample, int samples,
            int channels, int samplesPerSec, long timestamp);
}
