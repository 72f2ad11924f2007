/*
 * bounceDock with an AWT frame on the screen, inside the child JVM: the
 * probe's target for AttentionTest. The frame is the VM's own, drawn through
 * AWT's connection to the X server; the urgency hint is read back from the
 * server with xprop and the input focus moved with xdotool, as a window
 * manager and the user would.
 */
package com.mivra.e2e;

import com.mivra.platform.JNIWrapper;

import java.awt.Frame;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.util.List;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

public final class AttentionScenario {
    private static final Pattern WINDOW_ID = Pattern.compile("Window id: (0x[0-9a-fA-F]+)");
    private static final Pattern FLAGS = Pattern.compile("WM_HINTS=(\\d+)");
    private static final int URGENCY_HINT = 1 << 8;
    private static Frame frame;
    private static String window;

    private AttentionScenario() {
    }

    public static void setCocoa(boolean value) {
        JNIWrapper.setCocoa(value);
    }

    public static void bounceDock() {
        JNIWrapper.bounceDock();
    }

    static String run(String... command) throws IOException, InterruptedException {
        Process p = new ProcessBuilder(List.of(command)).redirectErrorStream(true).start();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        p.waitFor();
        return out;
    }

    /**
     * Shows a frame with the title and answers its X window id once the
     * server shows it; the calls below are about that window.
     */
    public static String showFrame(String title) throws Exception {
        frame = new Frame(title);
        frame.setSize(240, 120);
        frame.setVisible(true);
        for (;;) {
            String info = run("xwininfo", "-name", title);
            Matcher m = WINDOW_ID.matcher(info);
            if (m.find() && info.contains("Map State: IsViewable")) {
                window = m.group(1);
                // AWT gives a new frame the input focus a moment after the
                // server maps it (later on a loaded machine); wait for that
                // (at most thirty seconds), so that it cannot undo a later
                // focusRoot.
                for (int i = 0; i < 1500 && !frame.isFocused(); i++) Thread.sleep(20);
                return window;
            }
            Thread.sleep(20);
        }
    }

    /** Gives the input focus to the root window: no window of this process is active. */
    public static void focusRoot() throws Exception {
        Matcher m = WINDOW_ID.matcher(run("xwininfo", "-root"));
        if (!m.find()) throw new IllegalStateException("no root window");
        long root = Long.decode(m.group(1));
        // On a loaded machine the focus AWT asked for its new frame can reach
        // the server after this: the root is given the focus again until it
        // keeps it for a moment.
        for (int tries = 0; tries < 25; tries++) {
            run("xdotool", "windowfocus", "--sync", m.group(1));
            // And until AWT has seen the frame lose it: the request that
            // follows must find the application inactive.
            for (int i = 0; i < 250 && frame != null && frame.isFocused(); i++) Thread.sleep(20);
            Thread.sleep(100);
            String focus = run("xdotool", "getwindowfocus").trim();
            if (focus.matches("[0-9]+") && (Long.parseLong(focus) == root || Long.parseLong(focus) == 1)) return;
        }
        throw new IllegalStateException("the root window does not keep the input focus");
    }

    /** Whether WM_HINTS of the frame's window has the urgency flag. */
    public static boolean urgent() throws Exception {
        Matcher m = FLAGS.matcher(run("xprop", "-id", window, "-notype", "-f", "WM_HINTS", "32c", "=$0\\n", "WM_HINTS"));
        return m.find() && (Long.parseLong(m.group(1)) & URGENCY_HINT) != 0;
    }

    /**
     * Gives the frame's window the input focus, as the user clicking it
     * would, and answers whether the urgency flag is still set once the
     * platform has seen the activation (it is looked at until it clears, for
     * at most ten seconds).
     */
    public static boolean urgentAfterActivating() throws Exception {
        run("xdotool", "windowfocus", window);
        for (int i = 0; i < 500 && urgent(); i++) Thread.sleep(20);
        return urgent();
    }

    public static void disposeFrame() {
        if (frame != null) frame.dispose();
        frame = null;
    }
}
