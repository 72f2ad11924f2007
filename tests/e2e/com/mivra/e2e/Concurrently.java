/*
 * Work done by many threads at once inside the child JVM, for the
 * scenarios' concurrency cases (IconScenario, LookupScenario): every thread
 * does the same work and answers "ok" or the first wrong answer it met.
 */
package com.mivra.e2e;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.Callable;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;

final class Concurrently {
    private Concurrently() {
    }

    /** One thread's work, told the thread's number (0 to threads - 1). */
    interface Work {
        String run(int thread) throws Exception;
    }

    /** THREADS threads each do WORK; "ok", or the first thread's (in thread order) answer that is not. */
    static String run(int threads, Work work) throws Exception {
        ExecutorService pool = Executors.newFixedThreadPool(threads);
        try {
            List<Future<String>> results = new ArrayList<>();
            for (int t = 0; t < threads; t++) {
                int thread = t;
                results.add(pool.submit((Callable<String>) () -> work.run(thread)));
            }
            for (Future<String> f : results) {
                String outcome = f.get();
                if (!outcome.equals("ok")) return outcome;
            }
            return "ok";
        } finally {
            pool.shutdown();
        }
    }
}
