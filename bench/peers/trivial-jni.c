/* The peer of the System.load benchmark: a JNI library with nothing but
 * JNI_OnLoad, so that its load is what System.load costs by itself
 * (finding, mapping and linking one shared object, then JNI_OnLoad).
 */
#include <jni.h>

JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void* reserved) {
  (void)vm;
  (void)reserved;
  return JNI_VERSION_1_8;
}
