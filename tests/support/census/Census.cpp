// libvostrel-census: lets Java tests and benchmarks read the platform's
// live-object census from inside the JVM that runs libVostrel. It links the
// same libvostrel-platform, so it sees the same count. Never shipped.
#include <platform/Foundation.h>

#include <jni.h>

extern "C" JNIEXPORT jlong JNICALL Java_com_mivra_testing_Census_liveObjects(JNIEnv*, jclass) {
  return static_cast<jlong>(vostrel::liveObjectCount());
}
