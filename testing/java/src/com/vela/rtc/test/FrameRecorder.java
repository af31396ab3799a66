package com.vela.rtc.test;

import java.util.ArrayList;
import java.util.List;

/** The frames an observer recorded, in order, waited for by count. */
class FrameRecorder<F> {
    private final List<F> frames = new ArrayList<>();

    protected final void add(F frame) {
        synchronized (frames) {
            frames.add(frame);
            frames.notifyAll();
        }
    }

    public int count() {
        synchronized (frames) {
            return frames.size();
        }
    }

    /** The last frame, or null. */
    public F last() {
        synchronized (frames) {
            return frames.isEmpty() ? null : frames.get(frames.size() - 1);
        }
    }

    public List<F> frames() {
        synchronized (frames) {
            return new ArrayList<>(frames);
        }
    }

    /** Waits until at least n frames arrived; false on timeout. */
    public boolean awaitCount(int n, long timeoutMs) throws InterruptedException {
        long end = System.currentTimeMillis() + timeoutMs;
        synchronized (frames) {
            while (frames.size() < n) {
                long left = end - System.currentTimeMillis();
                if (left <= 0) {
                    return false;
                }
                frames.wait(left);
            }
            return true;
        }
    }
}
