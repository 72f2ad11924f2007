# vostrel_cxx_test(<name> <sources...> [LIBS <libs...>] [ENV <VAR=value...>]
#                  [LABELS <labels...>] [TIMEOUT <seconds>] [DISPLAY])
# One GoogleTest executable, registered with CTest under the label "cxx" so
# that the sanitizer preset runs it.
#
# DISPLAY runs it under `xvfb-run -a` on a 24-bit screen of its own (label
# "display"; -noreset: by default the server resets when its last client
# leaves, and a client that connects meanwhile, such as the next test's
# window, is refused), with VOSTREL_XDOTOOL naming xdotool (empty when it is not
# installed: the tests that drive the keyboard and mouse skip themselves).
# Such tests wait for windows and toolkit signals without limits of their
# own, so they get a TIMEOUT of 300 s unless told otherwise.
include_guard(GLOBAL)
function(vostrel_cxx_test name)
  cmake_parse_arguments(T "DISPLAY" "TIMEOUT" "LIBS;ENV;LABELS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE vostrel-platform GTest::gtest GTest::gtest_main ${T_LIBS})
  # What every test may use: <vostrel-testing/KnownGap.h>.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/include)
  set(labels cxx ${T_LABELS})
  set(env ${T_ENV})
  if(T_DISPLAY)
    find_program(VOSTREL_XVFB_RUN xvfb-run REQUIRED)
    find_program(VOSTREL_XDOTOOL xdotool)
    if(VOSTREL_XDOTOOL)
      list(APPEND env "VOSTREL_XDOTOOL=${VOSTREL_XDOTOOL}")
    else()
      list(APPEND env "VOSTREL_XDOTOOL=")
    endif()
    add_test(NAME ${name}
      COMMAND ${VOSTREL_XVFB_RUN} -a -s "-screen 0 1280x1024x24 -nolisten tcp -noreset" $<TARGET_FILE:${name}>)
    list(APPEND labels display)
    if(NOT T_TIMEOUT)
      set(T_TIMEOUT 300)
    endif()
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  list(JOIN labels ";" labels)
  set_tests_properties(${name} PROPERTIES LABELS "${labels}")
  if(T_TIMEOUT)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  endif()
  if(env)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}")
  endif()
endfunction()

# The tag in the names of the folders tests make under /tmp for sandboxes
# (vostrel-t-<tag>-*, vostrel-e2e-<tag>-*): one per build folder, so that
# the last test (tests/check-leftovers.sh) finds this build's leftovers and
# never another build's.
string(MD5 vostrel_test_folder_tag "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${vostrel_test_folder_tag}" 0 8 vostrel_test_folder_tag)
set(VOSTREL_TEST_FOLDER_TAG "${vostrel_test_folder_tag}" CACHE INTERNAL "Tag of this build's test folders")
