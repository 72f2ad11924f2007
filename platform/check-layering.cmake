# Checks what the component include paths cannot: that no source of a
# component climbs out of its folder with a relative include
# ("../launchservices/BundleRegistry.h"), and that no public header
# (<component>/include/) includes an internal one, which the callers of the
# public header cannot see. Tests are outside the rule: a test of an
# internal piece includes it as "../Piece.h".
#   cmake -DPLATFORM_DIR=<platform folder> -P check-layering.cmake
file(GLOB_RECURSE files RELATIVE ${PLATFORM_DIR}
  ${PLATFORM_DIR}/*.h ${PLATFORM_DIR}/*.cpp)
set(faults "")
foreach(f IN LISTS files)
  if(f MATCHES "(^|/)tests/")
    continue()
  endif()
  file(STRINGS ${PLATFORM_DIR}/${f} includes REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS includes)
    if(line MATCHES "#[ \t]*include[ \t]*\"([^\"]*\\.\\.[^\"]*)\"")
      string(APPEND faults "  ${f}: ${line}\n")
    elseif(f MATCHES "^[^/]+/include/" AND NOT line MATCHES "#[ \t]*include[ \t]*<(platform/|[a-z0-9_]+(/[a-z0-9_]+)*\\.h>|[a-z_]+>)")
      string(APPEND faults "  ${f}: ${line} (a public header includes only public and system headers)\n")
    endif()
  endforeach()
endforeach()
if(faults)
  message(FATAL_ERROR "includes that cross a component's boundary:\n${faults}")
endif()
message(STATUS "every include stays within its component's arrows")
