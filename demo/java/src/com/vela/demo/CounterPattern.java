package com.vela.demo;

import java.util.Arrays;

/**
 * The demo cameras' picture: an 8 x 4 grid of flat luma cells over the whole frame, 16 holding a frame counter
 * and 16 its complement, so the number survives coding and a damaged picture is told apart. The C++ demo draws
 * and reads the same grid.
 */
final class CounterPattern {
    static final int MODULO = 1 << 16;
    private static final int COLS = 8;
    private static final int ROWS = 4;
    private static final int ONE = 208;
    private static final int ZERO = 48;
    private static final int THRESHOLD = (ONE + ZERO) / 2;

    private CounterPattern() {}

    private static int word(int counter) {
        int value = counter & 0xffff;
        return value | ((~value & 0xffff) << 16);
    }

    /** Paints `counter` into a tightly packed I420 frame of width x height. */
    static void draw(int counter, byte[] i420, int width, int height) {
        int word = word(counter);
        for (int i = 0; i < COLS * ROWS; i++) {
            int c = i % COLS;
            int r = i / COLS;
            byte luma = (byte) (((word >>> i) & 1) != 0 ? ONE : ZERO);
            for (int y = r * height / ROWS; y < (r + 1) * height / ROWS; y++) {
                Arrays.fill(i420, y * width + c * width / COLS, y * width + (c + 1) * width / COLS, luma);
            }
        }
        Arrays.fill(i420, width * height, i420.length, (byte) 128);
    }

    /** The counter of the luma plane at `offset` with `stride`; -1 when the grid is not there or damaged. */
    static int decode(byte[] data, int offset, int stride, int width, int height) {
        if (width < COLS * 4 || height < ROWS * 4 || offset < 0 || stride < width
                || (long) offset + (long) stride * (height - 1) + width > data.length) {
            return -1;
        }
        int word = 0;
        for (int i = 0; i < COLS * ROWS; i++) {
            int c = i % COLS;
            int r = i / COLS;
            int x0 = c * width / COLS;
            int x1 = (c + 1) * width / COLS;
            int y0 = r * height / ROWS;
            int y1 = (r + 1) * height / ROWS;
            // The inner half of the cell, away from edges the codec smears.
            int qx = (x1 - x0) / 4;
            int qy = (y1 - y0) / 4;
            long sum = 0;
            int n = 0;
            for (int y = y0 + qy; y < y1 - qy; y++) {
                for (int x = x0 + qx; x < x1 - qx; x++) {
                    sum += data[offset + y * stride + x] & 0xff;
                    n++;
                }
            }
            if (n == 0) {
                return -1;
            }
            if (sum / n >= THRESHOLD) {
                word |= 1 << i;
            }
        }
        int value = word & 0xffff;
        return (word >>> 16) == (~value & 0xffff) ? value : -1;
    }
}
