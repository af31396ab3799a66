package com.vela.rtc.test;

/** Records every frame of the three video positions; answers with set values. */
public class RecordingVideoObserver extends FrameRecorder<RecordingVideoObserver.Frame> {
    /** One observed frame. */
    public static final class Frame {
        public final String method;
        public final String uid;
        public final int track;
        public final byte[] data;
        public final int pixelFormat;
        public final int width;
        public final int height;
        public final int[] strides;
        public final int[] offsets;
        public final int rotation;
        public final long timestamp;
        public final String thread;

        Frame(String method, String uid, int track, byte[] data, int pixelFormat, int width, int height,
                int[] strides, int[] offsets, int rotation, long timestamp) {
            this.method = method;
            this.uid = uid;
            this.track = track;
            this.data = data;
            this.pixelFormat = pixelFormat;
            this.width = width;
            this.height = height;
            this.strides = strides;
            this.offsets = offsets;
            this.rotation = rotation;
            this.timestamp = timestamp;
            this.thread = Thread.currentThread().getName();
        }
    }

    /** What onGetVideoFormatPreference answers. */
    public volatile int formatPreference;
    /** What each frame event answers. */
    public volatile boolean answer = true;
    /** Thrown by each frame event after it recorded, when set. */
    public volatile RuntimeException toThrow;

    public int onGetVideoFormatPreference() {
        RuntimeException t = toThrow;
        if (t != null) {
            throw t;
        }
        return formatPreference;
    }

    public boolean onCaptureVideoFrame(int track, byte[] data, int pixelFormat, int width, int height, int stride0,
            int stride1, int stride2, int offset0, int offset1, int offset2, int rotation, long timestamp) {
        return record(new Frame("onCaptureVideoFrame", null, track, data, pixelFormat, width, height,
                new int[] {stride0, stride1, stride2}, new int[] {offset0, offset1, offset2}, rotation, timestamp));
    }

    public boolean onRemoteVideoFrame(String uid, int track, byte[] data, int pixelFormat, int width, int height,
            int stride0, int stride1, int stride2, int offset0, int offset1, int offset2, int rotation,
            long timestamp) {
        return record(new Frame("onRemoteVideoFrame", uid, track, data, pixelFormat, width, height,
                new int[] {stride0, stride1, stride2}, new int[] {offset0, offset1, offset2}, rotation, timestamp));
    }

    public boolean onPreEncodeVideoFrame(int track, byte[] data, int pixelFormat, int width, int height, int stride0,
            int stride1, int stride2, int offset0, int offset1, int offset2, int rotation, long timestamp) {
        return record(new Frame("onPreEncodeVideoFrame", null, track, data, pixelFormat, width, height,
                new int[] {stride0, stride1, stride2}, new int[] {offset0, offset1, offset2}, rotation, timestamp));
    }

    private boolean record(Frame frame) {
        add(frame);
        RuntimeException t = toThrow;
        if (t != null) {
            throw t;
        }
        return answer;
    }

    /** Declared here too for its return type, which native callers name in the signature they look up. */
    @Override
    public Frame last() {
        return super.last();
    }
}
