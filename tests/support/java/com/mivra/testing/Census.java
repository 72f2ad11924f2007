package com.mivra.testing;

/** The platform's count of live objects, read inside the JVM (test support). */
public final class Census {
    static {
        String path = System.getProperty("vostrel.census");
        if (path != null) System.load(path); else System.loadLibrary("vostrel-census");
    }

    private Census() {}

    public static native long liveObjects();
}
