package com.vela.demo;

/**
 * The level and dominant frequency of the audio the engine plays: the first channel of its playback frames,
 * the last 16384 samples kept. Frames come on the engine's audio thread, readings on another.
 */
final class ToneReader {
    private static final int KEEP = 16384;
    private final short[] ring = new short[KEEP];
    private int filled;
    private int next;
    private int rate;

    /** The audio observer's playback position: 16-bit interleaved samples. */
    public synchronized void onPlaybackAudioFrame(byte[] data, int samples, int bytesPerSample, int channels,
            int samplesPerSec, long timestamp) {
        if (bytesPerSample != 2 || channels <= 0 || samples <= 0 || data.length < samples * channels * 2) {
            return;
        }
        rate = samplesPerSec;
        for (int i = 0; i < samples; i++) {
            int at = i * channels * 2;
            ring[next] = (short) ((data[at] & 0xff) | (data[at + 1] << 8));
            next = (next + 1) % KEEP;
            filled = Math.min(filled + 1, KEEP);
        }
    }

    /** dBFS of what was kept (-120 when nothing) and, at -70 dBFS or above, its strongest frequency; else 0. */
    int[] read() {
        double[] x;
        int r;
        synchronized (this) {
            x = new double[filled];
            for (int i = 0; i < filled; i++) {
                x[i] = ring[(next - filled + i + KEEP) % KEEP] / 32768.0;
            }
            r = rate;
        }
        if (x.length == 0 || r <= 0) {
            return new int[] {-120, 0};
        }
        double sum = 0;
        for (double v : x) {
            sum += v * v;
        }
        double rms = Math.sqrt(sum / x.length);
        int dbfs = rms > 1e-6 ? (int) Math.round(20 * Math.log10(rms)) : -120;
        return new int[] {dbfs, dbfs >= -70 ? (int) Math.round(dominant(x, r, 100, Math.min(2000, r / 2.0))) : 0};
    }

    /** The strongest sine between lo and hi Hz: a scan at the window's bin spacing, refined to a tenth of a bin. */
    static double dominant(double[] x, int rate, double lo, double hi) {
        int n = x.length;
        double[] w = new double[n];
        for (int i = 0; i < n; i++) {
            w[i] = x[i] * (0.5 - 0.5 * Math.cos(2 * Math.PI * i / Math.max(n - 1, 1)));
        }
        double bin = (double) rate / n;
        double best = lo;
        double bestPower = -1;
        for (double f = lo; f <= hi; f += bin) {
            double p = power(w, f, rate);
            if (p > bestPower) {
                bestPower = p;
                best = f;
            }
        }
        double refined = best;
        for (double f = best - bin; f <= best + bin; f += bin / 10) {
            double p = power(w, f, rate);
            if (p > bestPower) {
                bestPower = p;
                refined = f;
            }
        }
        return refined;
    }

    private static double power(double[] w, double f, int rate) {
        double k = 2 * Math.cos(2 * Math.PI * f / rate);
        double s1 = 0;
        double s2 = 0;
        for (double v : w) {
            double s0 = v + k * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        return s1 * s1 + s2 * s2 - k * s1 * s2;
    }
}
