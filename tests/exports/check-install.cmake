# Installs the build into a scratch prefix and checks what lands in lib/.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
foreach(f libVostrel.so libVostrel.so.1 libVostrel.so.1.0.0 libVostrel.jnilib
          libvostrel-platform.so.1 libvostrel-platform.so.1.0.0 libvostrel-appkit-gtk.so)
  if(NOT EXISTS ${PREFIX}/lib/${f})
    message(FATAL_ERROR "missing after install: lib/${f}")
  endif()
endforeach()
file(READ_SYMLINK ${PREFIX}/lib/libVostrel.jnilib target)
if(NOT target STREQUAL "libVostrel.so")
  message(FATAL_ERROR "libVostrel.jnilib points to ${target}")
endif()
message(STATUS "install layout as expected")
