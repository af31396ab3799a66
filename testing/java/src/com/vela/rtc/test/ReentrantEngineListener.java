package com.vela.rtc.test;

import com.vela.rtc.VelaRtcEngineNative;

/** On its join result, does what the test asked with its own engine, from inside the callback. */
public class ReentrantEngineListener extends RecordingEngineListener {
    public enum Action { CLEAR_LISTENER, OTHER_LISTENER, DESTROY }

    private final Action action;
    public final RecordingEngineListener other = new RecordingEngineListener();
    public volatile long handle;

    public ReentrantEngineListener(Action action) {
        this.action = action;
    }

    @Override
    public void onJoinChannelResult(int result, String channel, String userId, int elapsed) {
        switch (action) {
            case CLEAR_LISTENER:
                VelaRtcEngineNative.setListener(handle, null);
                break;
            case OTHER_LISTENER:
                VelaRtcEngineNative.setListener(handle, other);
                break;
            case DESTROY:
                VelaRtcEngineNative.destroy(handle);
                break;
        }
        // Still running on a live adapter after the change.
        super.onJoinChannelResult(result, channel, userId, elapsed);
    }
}
