# The JDK that builds and runs the Java side and the end-to-end tests.
#
# Mivra runs on OpenJDK 17, and so must everything here: the machine also has
# newer JDKs (a Java 25 among them), which find_package(Java) would happily take
# from PATH. The search is pinned to VOSTREL_JAVA_HOME and the version must be
# exactly 17. Included by java/ and tests/e2e/ (each directory needs FindJava's
# and UseJava's variables in its own scope, so there is no include guard).
# VOSTREL_JDK_JAVA is the java binary the tests and the demo run.
set(VOSTREL_JAVA_HOME "/usr/lib/jvm/java-17-openjdk-amd64" CACHE PATH
    "JDK 17 that builds and runs the Java side")
set(JAVA_HOME "${VOSTREL_JAVA_HOME}")
find_package(Java 17 EXACT REQUIRED COMPONENTS Development Runtime)
include(UseJava)

set(VOSTREL_JDK_JAVA "${Java_JAVA_EXECUTABLE}")
set(VOSTREL_JAVAC_FLAGS --release 17 -encoding UTF-8 -Xlint:all -Werror)
