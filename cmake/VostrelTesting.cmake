# vostrel_cxx_test(<name> <sources...> [LIBS <libs...>] [ENV <VAR=value...>])
# One GoogleTest executable, registered with CTest under the label "cxx" so
# that the sanitizer preset runs it.
include_guard(GLOBAL)
function(vostrel_cxx_test name)
  cmake_parse_arguments(T "" "" "LIBS;ENV;LABELS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE vostrel-platform GTest::gtest GTest::gtest_main ${T_LIBS})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "cxx;${T_LABELS}")
  if(T_ENV)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${T_ENV}")
  endif()
endfunction()

# The tag in the names of the folders tests make under /tmp for sandboxes
# (vostrel-t-<tag>-*, vostrel-e2e-<tag>-*): one per build folder, so that
# the last test (tests/check-leftovers.sh) finds this build's leftovers and
# never another build's.
string(MD5 vostrel_test_folder_tag "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${vostrel_test_folder_tag}" 0 8 vostrel_test_folder_tag)
set(VOSTREL_TEST_FOLDER_TAG "${vostrel_test_folder_tag}" CACHE INTERNAL "Tag of this build's test folders")
