/*
 * The native entry points of libVostrel, as Mivra declares them.
 *
 * Every method is static native: the library never reads the receiver. The
 * class loads the library when it is first used: from the absolute path in
 * the system property "vostrel.library" when that is set, otherwise by name
 * ("Vostrel", i.e. libVostrel.so) through java.library.path. A method the
 * loaded library does not export throws UnsatisfiedLinkError at its first
 * call; this class does not hide that, callers decide what it means.
 * Nothing here checks arguments: null and any string go to the library as
 * they are, because the library's answer to them is what Mivra sees.
 */
package com.mivra.platform;

public final class JNIWrapper {
    /** System property naming the library file to load instead of searching java.library.path. */
    public static final String LIBRARY_PROPERTY = "vostrel.library";

    static {
        String path = System.getProperty(LIBRARY_PROPERTY);
        if (path != null && !path.isEmpty()) {
            System.load(path);
        } else {
            System.loadLibrary("Vostrel");
        }
    }

    private JNIWrapper() {
    }

    public static native void setCocoa(boolean cocoa);

    public static native boolean isBundle(String path);

    public static native String getPathForApplication(String name);

    public static native String getLocalizedAppName(String path);

    public static native byte[] getIcon(String path, int size);

    public static native String getLocale(String[] localizations);

    public static native void bounceDock();

    public static native String[] getAppsForFile(String path);

    public static native String chooseAppForFile(String path, String title, String prompt);

    public static native void addMivraLoginItem();

    public static native void removeMivraLoginItem();

    public static native boolean checkMivraLoginItem();

    public static native void executeScriptWithAdminRights(String script);
}
