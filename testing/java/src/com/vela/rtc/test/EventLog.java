package com.vela.rtc.test;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;

/** Events as "name|arg|arg..." lines with the thread each arrived on, waited for by name. */
public class EventLog {
    public static final class Event {
        public final String name;
        public final Object[] args;
        public final String thread;

        Event(String name, Object[] args, String thread) {
            this.name = name;
            this.args = args;
            this.thread = thread;
        }

        @Override
        public String toString() {
            StringBuilder b = new StringBuilder(name);
            for (Object a : args) {
                b.append('|').append(a);
            }
            return b.append(" @").append(thread).toString();
        }
    }

    private final List<Event> events = new ArrayList<>();

    public synchronized void add(String name, Object... args) {
        events.add(new Event(name, args, Thread.currentThread().getName()));
        notifyAll();
    }

    /** The last event of that name as "name|arg|...", or null. */
    public synchronized String line(String name) {
        for (int i = events.size() - 1; i >= 0; i--) {
            Event e = events.get(i);
            if (e.name.equals(name)) {
                String s = e.toString();
                return s.substring(0, s.lastIndexOf(" @"));
            }
        }
        return null;
    }

    /** The thread name of the last event of that name, or null. */
    public synchronized String thread(String name) {
        for (int i = events.size() - 1; i >= 0; i--) {
            if (events.get(i).name.equals(name)) {
                return events.get(i).thread;
            }
        }
        return null;
    }

    public synchronized List<Event> all() {
        return new ArrayList<>(events);
    }

    public synchronized int count(String name) {
        int n = 0;
        for (Event e : events) {
            if (e.name.equals(name)) {
                n++;
            }
        }
        return n;
    }

    /** The first event of that name, waiting up to the timeout; null when none came. */
    public synchronized Event await(String name, long timeoutMs) throws InterruptedException {
        long end = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(timeoutMs);
        while (true) {
            for (Event e : events) {
                if (e.name.equals(name)) {
                    return e;
                }
            }
            long left = TimeUnit.NANOSECONDS.toMillis(end - System.nanoTime());
            if (left <= 0) {
                return null;
            }
            wait(left);
        }
    }

    /** Waits until at least n events of that name arrived; false on timeout. */
    public synchronized boolean awaitCount(String name, int n, long timeoutMs) throws InterruptedException {
        long end = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(timeoutMs);
        while (count(name) < n) {
            long left = TimeUnit.NANOSECONDS.toMillis(end - System.nanoTime());
            if (left <= 0) {
                return false;
            }
            wait(left);
        }
        return true;
    }
}
