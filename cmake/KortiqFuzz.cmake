# The fuzzing build: clang's libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer. The library and its users are compiled with
# coverage instrumentation; each harness program links libFuzzer's driver.
if(KORTIQ_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KORTIQ_FUZZ needs clang (make fuzz configures clang-14)")
  endif()
  set(KORTIQ_SANITIZE ON)
  target_compile_options(kortiq_options INTERFACE -fsanitize=fuzzer-no-link)
  target_link_options(kortiq_options INTERFACE -fsanitize=fuzzer-no-link)
endif()
