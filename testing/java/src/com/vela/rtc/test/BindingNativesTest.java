package com.vela.rtc.test;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Enumeration;
import java.util.List;
import java.util.TreeSet;
import java.util.jar.JarEntry;
import java.util.jar.JarFile;
import org.junit.Test;

/**
 * The natives VelaRtcJni.jar declares against the symbols libVelaRtcJni.so exports (jni_exports.txt, which the
 * export check holds the library to): a native without its symbol fails only when first called, a symbol without
 * its native is dead code. The jar's classes are read from it alone and not initialized, so no library is loaded.
 */
public class BindingNativesTest {
    /** The JNI short name of a native method: Java_, the class and the method, with JNI's escapes. */
    static String shortName(Method m) {
        return "Java_" + escape(m.getDeclaringClass().getName()) + "_" + escape(m.getName());
    }

    static String escape(String name) {
        StringBuilder out = new StringBuilder();
        for (char c : name.toCharArray()) {
            if (c == '.') {
                out.append('_');
            } else if (c == '_') {
                out.append("_1");
            } else if (c == ';') {
                out.append("_2");
            } else if (c == '[') {
                out.append("_3");
            } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
                out.append(c);
            } else {
                out.append(String.format("_0%04x", (int) c));
            }
        }
        return out.toString();
    }

    @Test
    public void escapesFollowTheJniNaming() {
        String[][] cases = {
            {"com.vela.rtc.VelaRtcEngineNative", "com_vela_rtc_VelaRtcEngineNative"},
            {"enableAudioFrameObserver2", "enableAudioFrameObserver2"},
            {"a_b", "a_1b"},
            {"x;[y", "x_2_3y"},
            {"caf\u00e9", "caf_000e9"},
        };
        for (String[] c : cases) {
            assertEquals(c[0], c[1], escape(c[0]));
        }
    }

    @Test
    public void everyNativeOfTheJarIsExportedAndEveryExportDeclared() throws Exception {
        String jar = System.getProperty("vela.jni.jar");
        String exports = System.getProperty("vela.jni.exports");
        assertTrue("the jar is named", jar != null && Files.isRegularFile(Path.of(jar)));
        assertTrue("the export list is named", exports != null && Files.isRegularFile(Path.of(exports)));

        List<String> classes = new ArrayList<>();
        try (JarFile file = new JarFile(jar)) {
            for (Enumeration<JarEntry> e = file.entries(); e.hasMoreElements();) {
                String name = e.nextElement().getName();
                if (name.endsWith(".class")) {
                    classes.add(name.substring(0, name.length() - 6).replace('/', '.'));
                }
            }
        }
        assertTrue("the jar holds the engine natives", classes.contains("com.vela.rtc.VelaRtcEngineNative"));

        TreeSet<String> declared = new TreeSet<>();
        TreeSet<String> overloaded = new TreeSet<>();
        try (URLClassLoader loader = new URLClassLoader(new URL[] {Path.of(jar).toUri().toURL()},
                     ClassLoader.getPlatformClassLoader())) {
            for (String name : classes) {
                Class<?> c = Class.forName(name, false, loader);
                for (Method m : c.getDeclaredMethods()) {
                    if (Modifier.isNative(m.getModifiers()) && !declared.add(shortName(m))) {
                        overloaded.add(shortName(m));
                    }
                }
            }
        }
        // An overloaded native would need the long name, which the export list does not carry.
        assertEquals("overloaded natives", new TreeSet<String>(), overloaded);

        TreeSet<String> exported = new TreeSet<>();
        for (String line : Files.readAllLines(Path.of(exports))) {
            if (line.startsWith("Java_")) {
                exported.add(line.trim());
            }
        }
        TreeSet<String> missing = new TreeSet<>(declared);
        missing.removeAll(exported);
        TreeSet<String> undeclared = new TreeSet<>(exported);
        undeclared.removeAll(declared);
        assertEquals("natives the library does not export", new TreeSet<String>(), missing);
        assertEquals("exports no class of the jar declares", new TreeSet<String>(), undeclared);
    }
}
