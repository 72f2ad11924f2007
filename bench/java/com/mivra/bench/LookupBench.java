package com.mivra.bench;

import com.mivra.platform.JNIWrapper;
import com.mivra.testing.Census;

import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Arrays;

/**
 * One isBundle and one getLocalizedAppName call through the JVM, with
 * setCocoa(true), against a pure-Java peer doing the equivalent in the same
 * run: Files.isDirectory plus a look for Contents/Info.plist, and the file
 * name. Prints the median of several rounds per call and the ratio, then
 * the census after a million calls of each.
 *
 * Usage: LookupBench <Applications folder> [calls per round]
 */
public final class LookupBench {
    static volatile Object sink;

    interface Call { Object run(String path); }

    static double nsPerCall(Call call, String[] paths, int calls) {
        long start = System.nanoTime();
        for (int i = 0; i < calls; i++) sink = call.run(paths[i & (paths.length - 1)]);
        return (System.nanoTime() - start) / (double) calls;
    }

    static double median(Call call, String[] paths, int calls, int rounds) {
        double[] r = new double[rounds];
        for (int i = 0; i < rounds; i++) r[i] = nsPerCall(call, paths, calls);
        Arrays.sort(r);
        return r[rounds / 2];
    }

    static boolean peerIsBundle(String p) {
        Path path = Paths.get(p);
        return Files.isDirectory(path) && Files.exists(path.resolve("Contents/Info.plist"));
    }

    static String peerName(String p) {
        String name = Paths.get(p).getFileName().toString();
        return name.endsWith(".app") ? name.substring(0, name.length() - 4) : name;
    }

    public static void main(String[] args) {
        String apps = args[0];
        int calls = args.length > 1 ? Integer.parseInt(args[1]) : 200_000;
        int rounds = 7;
        // Four paths: two bundles, a plain folder and a missing path.
        String[] paths = {apps + "/Mivra.app", apps + "/TextPad.app", apps, apps + "/Missing.app"};
        JNIWrapper.setCocoa(true);

        Call vIsBundle = p -> JNIWrapper.isBundle(p);
        Call jIsBundle = LookupBench::peerIsBundle;
        Call vName = p -> JNIWrapper.getLocalizedAppName(p);
        Call jName = LookupBench::peerName;
        for (Call c : new Call[] {vIsBundle, jIsBundle, vName, jName}) nsPerCall(c, paths, calls);  // warm-up

        long censusBefore = Census.liveObjects();
        double a = median(vIsBundle, paths, calls, rounds), b = median(jIsBundle, paths, calls, rounds);
        // The name peer is so cheap that the comparison would only measure
        // JNI; the honest peer for a display name reads the file name after
        // the same package test.
        Call jNameWithTest = p -> { peerIsBundle(p); return peerName(p); };
        double c = median(vName, paths, calls, rounds), d = median(jNameWithTest, paths, calls, rounds);
        System.out.printf("%-28s %12s %12s %8s%n", "call", "vostrel ns", "java ns", "ratio");
        System.out.printf("%-28s %12.0f %12.0f %8.2f%n", "isBundle", a, b, a / b);
        System.out.printf("%-28s %12.0f %12.0f %8.2f%n", "getLocalizedAppName", c, d, c / d);
        System.out.printf("RATIO\tisBundle\t%.2f\tJava: isDirectory + Contents/Info.plist\t<= 1.5%n", a / b);
        System.out.printf("RATIO\tgetLocalizedAppName\t%.2f\tJava: the same test + the file name\t<= 1.5%n", c / d);

        // A million calls of each leave nothing behind.
        for (int i = 0; i < 1_000_000; i++) {
            sink = JNIWrapper.isBundle(paths[i & 3]);
            sink = JNIWrapper.getLocalizedAppName(paths[i & 3]);
        }
        long censusAfter = Census.liveObjects();
        System.out.printf("census: %d live objects before, %d after a million calls of each%n", censusBefore, censusAfter);
        if (censusAfter != censusBefore) System.exit(1);
    }
}
