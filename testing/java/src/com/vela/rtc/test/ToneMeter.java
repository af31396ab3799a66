package com.vela.rtc.test;

import java.util.Arrays;

/**
 * Readings of the tones in a stream of 16-bit interleaved audio frames: the first channel is gathered into
 * windows of a fixed length, each cut into blocks; each full window gives, for every listened frequency, the lower
 * median and the power average of its blocks' amplitudes (Goertzel per block, as a fraction of full scale: a
 * full-scale sine reads 1), and the window's RMS (a full-scale sine reads about 0.707). A block is short enough
 * that a stretch of the audio (a jitter buffer's, which moves the tone's phase) costs one block, not the window.
 * Not thread-safe.
 */
final class ToneMeter {
    private final double[] hz;
    private final double[] window;
    private final int block;
    private int filled;

    /** `windowSamples` a whole number of blocks of `blockSamples`. */
    ToneMeter(double[] hz, int windowSamples, int blockSamples) {
        if (blockSamples <= 0 || windowSamples % blockSamples != 0) {
            throw new IllegalArgumentException("a window of " + windowSamples + " in blocks of " + blockSamples);
        }
        this.hz = hz.clone();
        this.window = new double[windowSamples];
        this.block = blockSamples;
    }

    /** Adds a frame; the reading "&lt;medians&gt;:&lt;means&gt;:&lt;rms&gt;" once a window is full, else null. */
    String add(byte[] data, int channels, int rate) {
        String reading = null;
        int step = 2 * Math.max(channels, 1);
        for (int i = 0; i + 1 < data.length; i += step) {
            window[filled++] = (short) ((data[i] & 0xff) | (data[i + 1] << 8)) / 32768.0;
            if (filled == window.length) {
                reading = read(rate);
                filled = 0;
            }
        }
        return reading;
    }

    /** The amplitude of `f` in `x[from, from + n)` at `rate`, fraction of full scale. */
    static double amplitude(double[] x, int from, int n, double f, int rate) {
        double w = 2 * Math.PI * f / rate;
        double re = 0;
        double im = 0;
        for (int k = 0; k < n; k++) {
            re += x[from + k] * Math.cos(w * k);
            im += x[from + k] * Math.sin(w * k);
        }
        return 2 * Math.hypot(re, im) / n;
    }

    private String read(int rate) {
        int blocks = window.length / block;
        StringBuilder medians = new StringBuilder();
        StringBuilder means = new StringBuilder();
        for (int k = 0; k < hz.length; k++) {
            double[] a = new double[blocks];
            double power = 0;
            for (int b = 0; b < blocks; b++) {
                a[b] = amplitude(window, b * block, block, hz[k], rate);
                power += a[b] * a[b];
            }
            Arrays.sort(a);
            medians.append(k == 0 ? "" : ",").append(String.format(java.util.Locale.ROOT, "%.4f", a[(blocks - 1) / 2]));
            means.append(k == 0 ? "" : ",").append(String.format(java.util.Locale.ROOT, "%.4f",
                    Math.sqrt(power / blocks)));
        }
        double sum = 0;
        for (double v : window) {
            sum += v * v;
        }
        return medians.append(':').append(means)
                .append(String.format(java.util.Locale.ROOT, ":%.4f", Math.sqrt(sum / window.length))).toString();
    }

    private static double[] figures(String reading, int field) {
        String[] a = reading.split(":")[field].split(",");
        double[] out = new double[a.length];
        for (int k = 0; k < a.length; k++) {
            out[k] = Double.parseDouble(a[k]);
        }
        return out;
    }

    /** The lower medians of a reading: a tone at least this strong in most of the window's blocks. */
    static double[] medians(String reading) {
        return figures(reading, 0);
    }

    /** The power averages of a reading: a tone anywhere in the window counts. */
    static double[] means(String reading) {
        return figures(reading, 1);
    }
}
