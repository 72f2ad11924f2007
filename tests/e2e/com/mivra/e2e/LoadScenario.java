/*
 * The library under load inside the child JVM: the probe's target for
 * LoadTest. Many threads share one budget of calls and draw each call from
 * a weighted mix of every JNIWrapper method that needs neither a dialog nor
 * a password, with setCocoa flipped at random among them, and check every
 * answer. Around the loaded round, after a warm-up round that fills the
 * caches meant to persist, the platform's object census and the malloc heap
 * in use are read, so the test can see that the calls leave nothing behind.
 *
 * The fixture is LoadTest's (see there); the census comes from
 * libvostrel-census (system property vostrel.census) through its jar, loaded
 * here because the child's class path is the probe's.
 */
package com.mivra.e2e;

import com.mivra.platform.JNIWrapper;

import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Objects;
import java.util.SplittableRandom;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.ThreadLocalRandom;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.atomic.AtomicLongArray;
import java.util.function.Supplier;

public final class LoadScenario {
    /** The wrong answers and throwables kept for the report; the rest are only counted. */
    private static final int KEPT = 10;
    /** How often checkMivraLoginItem found the item: System Events answered, and the adds reached the store. */
    private static final AtomicLong LOGIN_ITEM_FOUND = new AtomicLong();

    private LoadScenario() {
    }

    /**
     * One entry of the mix: how often it is drawn, the call, and what it must
     * answer (ANY: whatever it answers, as long as it returns).
     */
    private record Case(String name, int weight, Supplier<Object> call, Object expected) {
    }

    private static final Object ANY = new Object();
    private static final Object VOID = new Object();

    private static Case call(String name, int weight, Supplier<Object> call, Object expected) {
        return new Case(name, weight, call, expected);
    }

    private static Case run(String name, int weight, Runnable call) {
        return new Case(name, weight, () -> {
            call.run();
            return VOID;
        }, VOID);
    }

    /** The mix, on LoadTest's fixture below root. Icons are compared with the answer of a call made alone. */
    private static List<Case> mix(Path root) {
        String apps = root.resolve("Applications").toString();
        String mivra = apps + "/Mivra.app";
        String editor = apps + "/Editor.app";
        String viewer = apps + "/Viewer.app";
        String emoji = apps + "/" + LoadTest.EMOJI + ".app";
        String notes = root.resolve("Documents/notes.txt").toString();
        String missing = root.resolve("missing/Nothing.app").toString();
        List<Case> cases = new ArrayList<>(List.of(
            run("setCocoa", 20, () -> JNIWrapper.setCocoa(ThreadLocalRandom.current().nextBoolean())),

            call("isBundle app", 40, () -> JNIWrapper.isBundle(mivra), true),
            call("isBundle emoji app", 20, () -> JNIWrapper.isBundle(emoji), true),
            call("isBundle folder", 20, () -> JNIWrapper.isBundle(apps), false),
            call("isBundle missing", 20, () -> JNIWrapper.isBundle(missing), false),
            call("isBundle U+0000", 10, () -> JNIWrapper.isBundle(mivra + "\u0000"), false),
            call("isBundle null", 10, () -> JNIWrapper.isBundle(null), true),  // 255, read as true

            call("getPathForApplication Mivra", 40, () -> JNIWrapper.getPathForApplication("Mivra"), mivra),
            call("getPathForApplication Viewer.app", 20, () -> JNIWrapper.getPathForApplication("Viewer.app"), viewer),
            call("getPathForApplication missing", 20, () -> JNIWrapper.getPathForApplication("Nobody"), null),
            call("getPathForApplication broken", 10, () -> JNIWrapper.getPathForApplication("Broken"), null),
            call("getPathForApplication null", 10, () -> JNIWrapper.getPathForApplication(null), null),

            call("getLocalizedAppName localized", 40, () -> JNIWrapper.getLocalizedAppName(mivra), "Mivra (Deutsch)"),
            call("getLocalizedAppName plain", 20, () -> JNIWrapper.getLocalizedAppName(editor), "Editor"),
            call("getLocalizedAppName emoji", 20, () -> JNIWrapper.getLocalizedAppName(emoji), LoadTest.EMOJI),
            call("getLocalizedAppName missing", 20, () -> JNIWrapper.getLocalizedAppName(missing), "Nothing.app"),
            call("getLocalizedAppName null", 10, () -> JNIWrapper.getLocalizedAppName(null), null),

            call("getLocale de", 30, () -> JNIWrapper.getLocale(new String[] {"en", "de", "fr"}), "de"),
            call("getLocale no match", 20, () -> JNIWrapper.getLocale(new String[] {"ja", "fr"}), "ja"),
            call("getLocale empty", 10, () -> JNIWrapper.getLocale(new String[0]), null),
            call("getLocale null element", 10, () -> JNIWrapper.getLocale(new String[] {"de", null}), null),
            call("getLocale null", 10, () -> JNIWrapper.getLocale(null), null),

            run("bounceDock", 40, JNIWrapper::bounceDock),

            call("getAppsForFile notes.txt", 40, () -> JNIWrapper.getAppsForFile(notes), List.of(editor, viewer)),
            call("getAppsForFile missing", 20, () -> JNIWrapper.getAppsForFile(missing), List.of()),
            call("getAppsForFile empty", 10, () -> JNIWrapper.getAppsForFile(""), null),
            call("getAppsForFile null", 10, () -> JNIWrapper.getAppsForFile(null), null),

            call("getIcon null", 10, () -> JNIWrapper.getIcon(null, 32), null),

            // System Events answers these over a socket, and adding or removing
            // rewrites the login item store: few of them.
            call("checkMivraLoginItem", 4, () -> {
                boolean found = JNIWrapper.checkMivraLoginItem();
                if (found) LOGIN_ITEM_FOUND.incrementAndGet();
                return found;
            }, ANY),
            run("addMivraLoginItem", 1, JNIWrapper::addMivraLoginItem),
            run("removeMivraLoginItem", 1, JNIWrapper::removeMivraLoginItem)));
        // Sizes that pick each representation of the fixture theme, the folder
        // and a type nobody knows; 512 px (the largest, scaled) is rare, its
        // JPEG takes long to make.
        Object[][] icons = {{"txt", 16, 30}, {"txt", 32, 20}, {"txt", 20, 10}, {"txt", 48, 10}, {"txt", 512, 1},
            {"/usr/", 32, 10}, {"no-such-type", 16, 10}, {"txt", 0, 5}, {"txt", -7, 5}};
        for (Object[] icon : icons) {
            String type = (String) icon[0];
            int size = (Integer) icon[1];
            byte[] alone = JNIWrapper.getIcon(type, size);
            if (alone == null || alone.length < 4 || (alone[0] & 0xff) != 0xff || (alone[1] & 0xff) != 0xd8) {
                throw new IllegalStateException("getIcon " + type + " " + size + " gave no JPEG alone: "
                        + (alone == null ? "null" : alone.length + " bytes"));
            }
            cases.add(call("getIcon " + type + " " + size, (Integer) icon[2], () -> JNIWrapper.getIcon(type, size), alone));
        }
        return cases;
    }

    /** What a round of calls saw. */
    private static final class Tally {
        final AtomicLongArray calls;
        final AtomicLong wrong = new AtomicLong();
        final ConcurrentLinkedQueue<String> kept = new ConcurrentLinkedQueue<>();
        final AtomicInteger keptCount = new AtomicInteger();
        long censusPeak;

        Tally(int cases) {
            calls = new AtomicLongArray(cases);
        }

        void problem(String text) {
            wrong.incrementAndGet();
            if (keptCount.getAndIncrement() < KEPT) kept.add(text);
        }
    }

    private static boolean matches(Object expected, Object got) {
        if (expected == ANY) return true;
        if (expected instanceof byte[] bytes) return got instanceof byte[] b && Arrays.equals(bytes, b);
        if (expected instanceof List<?> list) return got instanceof String[] a && list.equals(Arrays.asList(a));
        return Objects.equals(expected, got);
    }

    private static String shown(Object value) {
        if (value instanceof byte[] b) return "bytes " + b.length;
        if (value instanceof String[] a) return Arrays.toString(a);
        return value == VOID ? "void" : String.valueOf(value);
    }

    /**
     * THREADS threads make CALLS calls in all, drawn from the mix; the
     * largest census read while they run goes to censusPeak.
     */
    private static Tally round(List<Case> cases, int threads, long calls, long seed, MethodHandle liveObjects)
            throws Throwable {
        int[] cumulative = new int[cases.size()];
        int total = 0;
        for (int i = 0; i < cases.size(); i++) cumulative[i] = total += cases.get(i).weight();
        int weights = total;
        Tally tally = new Tally(cases.size());
        AtomicLong next = new AtomicLong();
        List<Thread> workers = new ArrayList<>();
        for (int t = 0; t < threads; t++) {
            SplittableRandom random = new SplittableRandom(seed + t);
            Thread worker = new Thread(() -> {
                while (next.getAndIncrement() < calls) {
                    int draw = random.nextInt(weights);
                    int i = 0;
                    while (cumulative[i] <= draw) i++;
                    Case c = cases.get(i);
                    tally.calls.incrementAndGet(i);
                    try {
                        Object got = c.call().get();
                        if (!matches(c.expected(), got)) {
                            tally.problem(c.name() + " answered " + shown(got) + ", not " + shown(c.expected()));
                        }
                    } catch (Throwable e) {
                        tally.problem(c.name() + " threw " + e);
                    }
                }
            }, "load-" + t);
            workers.add(worker);
            worker.start();
        }
        while (workers.stream().anyMatch(Thread::isAlive)) {
            tally.censusPeak = Math.max(tally.censusPeak, (long) liveObjects.invokeExact());
            Thread.sleep(10);
        }
        for (Thread worker : workers) worker.join();
        return tally;
    }

    /**
     * The malloc heap in use once the VM is idle: HotSpot gives most of the
     * arena chunks its compilers pooled back to malloc every five seconds,
     * and reading after that keeps them out of the number.
     */
    private static long[] settledHeap(MethodHandle mallocInUse) throws Throwable {
        Thread.sleep(6000);
        return (long[]) mallocInUse.invokeExact();
    }

    /** libvostrel-census's Java side, from its jar. */
    private static MethodHandle[] census(String jar) throws Exception {
        ClassLoader loader = new URLClassLoader(new URL[] {Path.of(jar).toUri().toURL()}, LoadScenario.class.getClassLoader());
        Class<?> census = Class.forName("com.mivra.testing.Census", true, loader);
        MethodHandles.Lookup lookup = MethodHandles.publicLookup();
        return new MethodHandle[] {
            lookup.findStatic(census, "liveObjects", MethodType.methodType(long.class)),
            lookup.findStatic(census, "mallocInUse", MethodType.methodType(long[].class)),
        };
    }

    /**
     * A warm-up round of warmUp calls, then the loaded round of calls calls,
     * both on that many threads, on the fixture below root. Answers facts as
     * "name value" lines: calls, seconds, census before/after, heap
     * before/after (uordblks + hblkhd, and each), the largest census during
     * the loaded round, calls per case and the readiness-checked calls of
     * that round, how often the login item was found (in both rounds), and "wrong N" with one
     * "problem ..." line for each kept wrong answer or throwable of either
     * round.
     */
    public static String[] load(String root, String censusJar, int threads, int warmUp, int calls) throws Throwable {
        JNIWrapper.setCocoa(false);  // loads the library before the census library, which links the same platform
        MethodHandle[] census = census(censusJar);
        List<Case> cases = mix(Path.of(root));

        Tally warm = round(cases, threads, warmUp, 1, census[0]);
        long censusBefore = (long) census[0].invokeExact();
        long[] heapBefore = settledHeap(census[1]);

        long start = System.nanoTime();
        Tally loaded = round(cases, threads, calls, 1000, census[0]);
        double seconds = (System.nanoTime() - start) / 1e9;

        // Every call ends its own pools and the threads have ended: nothing is left to drain.
        long censusAfter = (long) census[0].invokeExact();
        long[] heapAfter = settledHeap(census[1]);

        List<String> facts = new ArrayList<>();
        facts.add("calls " + calls);
        facts.add("threads " + threads);
        facts.add(String.format("seconds %.1f", seconds));
        facts.add("census " + censusBefore + " " + censusAfter);
        facts.add("census-peak " + loaded.censusPeak);
        facts.add("heap " + (heapBefore[0] + heapBefore[1]) + " " + (heapAfter[0] + heapAfter[1]));
        facts.add("uordblks " + heapBefore[0] + " " + heapAfter[0]);
        facts.add("hblkhd " + heapBefore[1] + " " + heapAfter[1]);
        // Every method but setCocoa and addMivraLoginItem begins with the AppKit readiness check.
        long checked = 0;
        for (int i = 0; i < cases.size(); i++) {
            String name = cases.get(i).name();
            facts.add("case " + loaded.calls.get(i) + " " + name);
            if (!name.equals("setCocoa") && !name.equals("addMivraLoginItem")) checked += loaded.calls.get(i);
        }
        facts.add("readiness-checked " + checked);
        facts.add("login-item-found " + LOGIN_ITEM_FOUND.get());
        facts.add("wrong " + (warm.wrong.get() + loaded.wrong.get()));
        for (String p : warm.kept) facts.add("problem (warm-up) " + p);
        for (String p : loaded.kept) facts.add("problem " + p);
        return facts.toArray(String[]::new);
    }
}
