if(VORHAL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # With AddressSanitizer, GCC 12 takes the std::function moves inside libstdc++'s std::regex
    # for reads of uninitialised memory (GCC bug 105616), in every file that builds a regex (the
    # tests, valijson's "pattern"). The builds without sanitizers keep the warning.
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
endif()

if(VORHAL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VORHAL_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  # clang 14 cannot emit the function-type checks of UBSan for coroutine frames ("Cannot
  # represent a difference across sections"), so that one check is left out here. Undefined
  # behaviour ends the run at its first report, as in the sanitizer build: a fuzzer that prints a
  # report and goes on would never save the input.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
                      -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
