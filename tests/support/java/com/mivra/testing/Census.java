/*
 * Test support: the Java side of libvostrel-census, for tests and benchmarks
 * that check, inside the JVM running libVostrel, that work leaves nothing
 * behind in the platform's objects or in the C heap.
 */
package com.mivra.testing;

/**
 * What the platform and the C heap hold, read inside the JVM (test support):
 * the platform's count of live objects, and the malloc heap in use.
 */
public final class Census {
    static {
        String path = System.getProperty("vostrel.census");
        if (path != null) System.load(path); else System.loadLibrary("vostrel-census");
    }

    private Census() {}

    public static native long liveObjects();

    /**
     * glibc's mallinfo2() over all arenas: {uordblks, hblkhd}, the bytes in
     * chunks handed out and in chunks mapped on their own.
     */
    public static native long[] mallocInUse();
}
