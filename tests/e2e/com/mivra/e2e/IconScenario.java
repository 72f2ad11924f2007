/*
 * getIcon from many threads at once inside the child JVM: the probe's target
 * for IconTest's concurrency case. Each thread asks for the icon at sizes
 * that pick each of the fixture theme's representations and decodes every
 * answer with ImageIO.
 */
package com.mivra.e2e;

import com.mivra.platform.JNIWrapper;

import java.awt.image.BufferedImage;
import java.io.ByteArrayInputStream;
import javax.imageio.ImageIO;

public final class IconScenario {
    private IconScenario() {
    }

    public static void setCocoa(boolean value) {
        JNIWrapper.setCocoa(value);
    }

    public static byte[] getIcon(String type, int size) {
        return JNIWrapper.getIcon(type, size);
    }

    /**
     * THREADS threads each make ROUNDS calls of getIcon(TYPE, size) for sizes
     * 16, 32, 48, 100 and 600, expecting pictures of 16, 32, 48, 100 (scaled
     * down from 512) and 512 pixels; "ok", or the first wrong answer.
     */
    public static String concurrently(String type, int threads, int rounds) throws Exception {
        int[][] sizes = {{16, 16}, {32, 32}, {48, 48}, {100, 100}, {600, 512}};
        return Concurrently.run(threads, first -> {
            for (int i = 0; i < rounds; i++) {
                int[] s = sizes[(first + i) % sizes.length];
                byte[] bytes = JNIWrapper.getIcon(type, s[0]);
                if (bytes == null) return "null at size " + s[0];
                BufferedImage image = ImageIO.read(new ByteArrayInputStream(bytes));
                if (image == null) return "undecodable at size " + s[0];
                if (image.getWidth() != s[1]) return "size " + s[0] + " gave " + image.getWidth() + " px";
            }
            return "ok";
        });
    }
}
