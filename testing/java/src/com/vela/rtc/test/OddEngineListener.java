package com.vela.rtc.test;

import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

/**
 * A listener that gets some methods wrong: onError has another signature, onWarning is missing, onBye throws
 * the first time, and onChannelRemainingTimeNotify waits at a gate the test opens.
 */
public class OddEngineListener {
    public final EventLog log = new EventLog();
    public final CountDownLatch entered = new CountDownLatch(1);
    public final CountDownLatch gate = new CountDownLatch(1);
    private boolean thrown;

    public void onError(int error) { log.add("onError", error); }
    public void onBye(int type) {
        log.add("onBye", type);
        if (!thrown) {
            thrown = true;
            throw new IllegalStateException("listener fault");
        }
    }
    public void onConnectionStatusChanged(int status, int reason) {
        log.add("onConnectionStatusChanged", status, reason);
    }
    public void onChannelRemainingTimeNotify(int seconds) throws InterruptedException {
        entered.countDown();
        gate.await(10, TimeUnit.SECONDS);
        log.add("onChannelRemainingTimeNotify", seconds);
    }
}
