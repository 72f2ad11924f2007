/*
 * The chooser as a Swing host calls it: the probe's target for ChooserTest.
 * An AWT window is open while chooseAppForFile runs, and the call is made on
 * AWT's event thread (from an action, as Mivra's menu does), so that the VM's
 * own toolkit and the platform's GTK dialog share the display and the dialog
 * gets nothing from the thread it blocks.
 */
package com.mivra.e2e;

import com.mivra.platform.JNIWrapper;

import java.awt.EventQueue;
import java.awt.Frame;
import java.lang.reflect.InvocationTargetException;
import java.util.concurrent.atomic.AtomicReference;

public final class ChooserScenario {
    private ChooserScenario() {
    }

    public static void setCocoa(boolean value) {
        JNIWrapper.setCocoa(value);
    }

    /** chooseAppForFile on the event thread, with a frame of the host's shown beside the dialog. */
    public static String chooseWithWindow(String path, String title, String prompt) throws Throwable {
        AtomicReference<Frame> frame = new AtomicReference<>();
        AtomicReference<String> chosen = new AtomicReference<>();
        try {
            EventQueue.invokeAndWait(() -> {
                Frame f = new Frame("Mivra");
                f.setBounds(0, 0, 320, 200);
                f.setVisible(true);
                frame.set(f);
            });
            EventQueue.invokeAndWait(() -> chosen.set(JNIWrapper.chooseAppForFile(path, title, prompt)));
        } catch (InvocationTargetException e) {
            throw e.getCause();
        } finally {
            // With its last window gone AWT lets the VM exit.
            EventQueue.invokeAndWait(() -> {
                if (frame.get() != null) frame.get().dispose();
            });
        }
        return chosen.get();
    }
}
