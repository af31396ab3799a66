package com.vela.rtc.test;

/**
 * Readings of the tones in a stream of 16-bit interleaved audio frames: the first channel is gathered into
 * windows of a fixed length, and each full window gives the amplitude of every listened frequency (Goertzel,
 * as a fraction of full scale: a full-scale sine reads 1) and the window's RMS (a full-scale sine reads about
 * 0.707). Not thread-safe.
 */
final class ToneMeter {
    private final double[] hz;
    private final double[] window;
    private int filled;

    ToneMeter(double[] hz, int windowSamples) {
        this.hz = hz.clone();
        this.window = new double[windowSamples];
    }

    /** Adds a frame; the reading "&lt;a1&gt;,&lt;a2&gt;,...:&lt;rms&gt;" once a window is full, else null. */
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

    /** The amplitude of `f` in `x` at `rate`, fraction of full scale. */
    static double amplitude(double[] x, double f, int rate) {
        double w = 2 * Math.PI * f / rate;
        double re = 0;
        double im = 0;
        for (int n = 0; n < x.length; n++) {
            re += x[n] * Math.cos(w * n);
            im += x[n] * Math.sin(w * n);
        }
        return 2 * Math.hypot(re, im) / x.length;
    }

    private String read(int rate) {
        StringBuilder out = new StringBuilder();
        for (int k = 0; k < hz.length; k++) {
            out.append(k == 0 ? "" : ",").append(String.format(java.util.Locale.ROOT, "%.4f",
                    amplitude(window, hz[k], rate)));
        }
        double sum = 0;
        for (double v : window) {
            sum += v * v;
        }
        return out.append(String.format(java.util.Locale.ROOT, ":%.4f", Math.sqrt(sum / window.length)))
                .toString();
    }

    /** The amplitudes of a reading. */
    static double[] amplitudes(String reading) {
        String[] a = reading.split(":")[0].split(",");
        double[] out = new double[a.length];
        for (int k = 0; k < a.length; k++) {
            out[k] = Double.parseDouble(a[k]);
        }
        return out;
    }
}
