package com.vela.rtc.test;

/**
 * A listener an application got wrong: no onJoinChannelResult, onError with another signature, and an
 * onConnectionStatusChanged that throws the first time.
 */
public class FaultyEngineListener {
    public final EventLog log = new EventLog();
    private boolean thrown;

    public void onError(int error, String message, int extra) { log.add("onError", error, message, extra); }

    public void onConnectionStatusChanged(int status, int reason) {
        log.add("onConnectionStatusChanged", status, reason);
        if (!thrown) {
            thrown = true;
            throw new IllegalStateException("listener fault");
        }
    }

    public void onLeaveChannelResult(int result) { log.add("onLeaveChannelResult", result); }
}
