import com.vela.rtc.VelaRtcEngineImpl;
import com.vela.rtc.VelaRtcEngineNative;
import java.nio.file.Files;
import java.nio.file.Path;

/**
 * A Java application of the installed binding: reads the SDK version, makes an engine and destroys it, and
 * names the files the two libraries were mapped from.
 */
public final class JavaConsumer {
    private JavaConsumer() {}

    private static void fail(String why) {
        System.out.println("FAIL: " + why);
        System.exit(1);
    }

    public static void main(String[] args) throws Exception {
        String version = VelaRtcEngineImpl.nativeGetSDKVersion();
        long h = VelaRtcEngineNative.create("{}");
        if (h == 0) {
            fail("create returned no handle");
        }
        // An inert handle (no engine behind it) answers -1.
        if (VelaRtcEngineNative.getCurrentConnectionStatus(h) == -1) {
            fail("create gave a handle without an engine");
        }
        VelaRtcEngineNative.destroy(h);
        if (VelaRtcEngineNative.getCurrentConnectionStatus(h) != -1 || VelaRtcEngineNative.leaveChannel(h) != -1) {
            fail("the destroyed handle still answers as an engine");
        }
        String jni = null;
        String engine = null;
        for (String line : Files.readAllLines(Path.of("/proc/self/maps"))) {
            int slash = line.indexOf('/');
            String path = slash < 0 ? "" : line.substring(slash);
            if (path.endsWith("/libVelaRtcJni.so")) {
                jni = path;
            } else if (path.matches(".*/libVelaRTC\\.so[.0-9]*")) {
                engine = path;
            }
        }
        System.out.println("jni " + jni);
        System.out.println("engine " + engine);
        System.out.println("Java: version " + version + ", engine made and destroyed");
    }
}
