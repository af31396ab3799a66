package com.vela.rtc.test;

import com.vela.rtc.VelaRtcEngineNative;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

/**
 * Holds its first event until another thread is replacing the listener, then replaces it itself from inside
 * the callback: the two replacements cross.
 */
public class CrossingEngineListener extends RecordingEngineListener {
    public final CountDownLatch inCallback = new CountDownLatch(1);
    public final CountDownLatch otherReplacing = new CountDownLatch(1);
    public final RecordingEngineListener next = new RecordingEngineListener();
    public volatile long handle;
    public volatile boolean replaced;

    @Override
    public void onConnectionStatusChanged(int status, int reason) {
        super.onConnectionStatusChanged(status, reason);
        if (inCallback.getCount() == 0) {
            return;
        }
        inCallback.countDown();
        try {
            otherReplacing.await(10, TimeUnit.SECONDS);
            Thread.sleep(300);  // the other thread is inside its replacement, waiting for this callback
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
        VelaRtcEngineNative.setListener(handle, next);
        replaced = true;
    }
}
