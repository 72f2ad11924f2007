// libvostrel-census: lets Java tests and benchmarks read, from inside the JVM
// that runs libVostrel, the platform's live-object census and how much of the
// malloc heap is in use. It links the same libvostrel-platform, so it sees
// the same count. Never shipped.
#include <platform/Foundation.h>

#include <jni.h>
#include <malloc.h>

extern "C" JNIEXPORT jlong JNICALL Java_com_mivra_testing_Census_liveObjects(JNIEnv*, jclass) {
  return static_cast<jlong>(vostrel::liveObjectCount());
}

// glibc's mallinfo2() over all arenas: the bytes in chunks handed out
// (uordblks, tcache entries included) and in chunks mapped on their own
// (hblkhd), in that order.
extern "C" JNIEXPORT jlongArray JNICALL Java_com_mivra_testing_Census_mallocInUse(JNIEnv* env, jclass) {
  struct mallinfo2 info = mallinfo2();
  const jlong values[2] = {static_cast<jlong>(info.uordblks), static_cast<jlong>(info.hblkhd)};
  jlongArray result = env->NewLongArray(2);
  if (result) env->SetLongArrayRegion(result, 0, 2, values);
  return result;
}
