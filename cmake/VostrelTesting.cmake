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
