package com.mivra.bench;

import com.mivra.platform.JNIWrapper;
import com.mivra.testing.Census;

import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Objects;
import java.util.Random;

/**
 * isBundle, getPathForApplication and getLocalizedAppName through JNI, with
 * setCocoa(true), over the application folder that VOSTREL_APPLICATION_DIRS
 * names, against a pure-Java peer in the same JVM doing the same look-ups
 * (PeerRegistry: the folder's listing, each bundle's Info.plist and the
 * InfoPlist.strings of the user's languages, kept under a WatchService as
 * the platform keeps them under inotify) and writing the same log lines as
 * the library's NSLog (PeerLog): "entered ..." and "leaving ..." for each
 * call of getPathForApplication and getLocalizedAppName, none for isBundle.
 * The library's lines go to this JVM's standard error, which bench/run.sh
 * sends to a file; the peer's to a file beside it.
 *
 * <p>The calls go to the folder's applications in one shuffled order that
 * both sides follow. Every answer of the library is first checked against
 * the peer's (which is each side's first pass over the folder); then both
 * are warmed alike and sampled in turn (Samples). Goal: getPathForApplication
 * and getLocalizedAppName at most 1.5 times their peers; isBundle, a hash
 * look-up on the Java side, is measured for reference.
 *
 * <p>With --census, a million calls of each afterwards must leave the
 * platform's object census as it was.
 *
 * <p>Usage: LookupBench &lt;peer log file&gt; [--census]
 */
public final class LookupBench {
    static final int WARM = 20_000;
    static final int CALLS = 10_000;
    static volatile Object sink;

    private LookupBench() {
    }

    public static void main(String[] args) throws Exception {
        String dirs = System.getenv("VOSTREL_APPLICATION_DIRS");
        List<Path> bundles = Fixtures.bundles(Path.of(dirs.split(":")[0]));
        int n = bundles.size();
        Collections.shuffle(bundles, new Random(42));
        String[] paths = bundles.stream().map(Path::toString).toArray(String[]::new);
        String[] names = bundles.stream().map(p -> p.getFileName().toString().replaceFirst("\\.app$", ""))
            .toArray(String[]::new);

        JNIWrapper.setCocoa(true);
        PeerRegistry peer = new PeerRegistry(dirs);
        Path peerLogFile = Path.of(args[0]);
        Samples.LogFiles logs = new Samples.LogFiles(peerLogFile, Path.of(System.getProperty("bench.stderr")));
        try (PeerLog log = new PeerLog(peerLogFile)) {
            Samples.Call vIsBundle = i -> sink = JNIWrapper.isBundle(paths[i % n]);
            Samples.Call jIsBundle = i -> sink = peer.isPackage(paths[i % n]);
            Samples.Call vPath = i -> sink = JNIWrapper.getPathForApplication(names[i % n]);
            Samples.Call jPath = i -> {
                log.line("entered getPathForApplication");
                sink = peer.findApplication(names[i % n]);
                log.line("leaving getPathForApplication");
            };
            Samples.Call vName = i -> sink = JNIWrapper.getLocalizedAppName(paths[i % n]);
            Samples.Call jName = i -> {
                log.line("entered getLocalizedAppName");
                sink = peer.displayName(paths[i % n]);
                log.line("leaving getLocalizedAppName");
            };

            Pair[] pairs = {
                new Pair("isBundle", "Java: kept bundles, else two stats", vIsBundle, jIsBundle, false),
                new Pair("getPathForApplication", "Java: kept listing + Info.plist, 2 lines", vPath, jPath, true),
                new Pair("getLocalizedAppName", "Java: kept Info.plist + .strings, 2 lines", vName, jName, true),
            };
            // The same answers; also each side's first pass over the folder.
            for (int i = 0; i < n; i++) {
                for (Pair pair : pairs) {
                    pair.vostrel().call(i);
                    Object answer = sink;
                    pair.java().call(i);
                    if (!Objects.equals(answer, sink)) {
                        throw new IllegalStateException(pair.call() + " of item " + i + ": vostrel " + answer
                            + ", java " + sink);
                    }
                }
            }

            if (peer.unwatched() > 0) {
                System.out.printf("the Java peer found no watch for %d folders (a full watch table): it checks them with"
                    + " stat, which the platform may not need to%n", peer.unwatched());
            }
            System.out.printf("%d applications; microseconds per call, median and minimum of %d samples of %d calls%n",
                n, Samples.SAMPLES, CALLS);
            System.out.printf("%-24s %19s %19s %7s  %s%n", "call", "vostrel med / min", "java med / min", "ratio",
                "goal <= 1.5");
            for (Pair pair : pairs) {
                Samples.Timing[] t = Samples.alternate(WARM, CALLS, logs, Samples.timed(pair.vostrel()),
                    Samples.timed(pair.java()));
                double ratio = t[0].median() / t[1].median();
                String verdict = !pair.goal() ? "(no goal)" : ratio <= 1.5 ? "met" : "NOT MET";
                System.out.printf("%-24s %s %s %7.2f  %s%n", pair.call(), t[0].text(1e3), t[1].text(1e3), ratio,
                    verdict);
                Samples.ratio(pair.call() + ", " + n + " apps", ratio, pair.peer(), pair.goal() ? "<= 1.5" : "-",
                    pair.goal() ? ratio <= 1.5 : null);
            }
        }

        if (args.length > 1 && args[1].equals("--census")) {
            long before = Census.liveObjects();
            for (int i = 0; i < 1_000_000; i++) {
                if (i % CALLS == 0) logs.empty();
                sink = JNIWrapper.isBundle(paths[i % n]);
                sink = JNIWrapper.getPathForApplication(names[i % n]);
                sink = JNIWrapper.getLocalizedAppName(paths[i % n]);
            }
            long after = Census.liveObjects();
            System.out.printf("census: %d live objects before, %d after a million calls of each%n", before, after);
            if (after != before) System.exit(1);
        }
    }

    /** A call and its peer; {@code goal} false for a call measured for reference, with no goal of its own. */
    record Pair(String call, String peer, Samples.Call vostrel, Samples.Call java, boolean goal) {
    }
}
