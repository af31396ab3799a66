package com.vela.rtc.test;

import java.io.File;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Comparator;
import java.util.stream.Stream;
import org.junit.rules.TestRule;
import org.junit.rules.TestWatcher;
import org.junit.runner.Description;

/**
 * The work folder of a test class whose peer JVMs keep their engines' logs and state in it: made under the
 * system's temporary folder, and deleted with all it holds once the class is done if its cases passed; kept, and
 * named on standard error, when one failed or none ran, for the logs inside. A class holds one statically, with
 * watcher() in a @Rule field. Test thread only.
 */
final class WorkFolder {
    private final String prefix;
    private File dir;
    private int passed;
    private int failed;

    WorkFolder(String prefix) {
        this.prefix = prefix;
    }

    File make() throws IOException {
        dir = Files.createTempDirectory(prefix).toFile();
        return dir;
    }

    /** Counts the class's cases as they end. */
    TestRule watcher() {
        return new TestWatcher() {
            @Override
            protected void succeeded(Description description) {
                passed++;
            }

            @Override
            protected void failed(Throwable e, Description description) {
                failed++;
            }
        };
    }

    /** Once nothing writes into the folder any more (the peers have quit). */
    void finish() throws IOException {
        if (dir == null) {
            return;
        }
        if (failed > 0 || passed == 0) {
            System.err.println("work folder kept for its logs: " + dir);
            return;
        }
        try (Stream<Path> all = Files.walk(dir.toPath())) {
            for (Path p : (Iterable<Path>) all.sorted(Comparator.reverseOrder())::iterator) {
                Files.delete(p);
            }
        }
        dir = null;
    }
}
