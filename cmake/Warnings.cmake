# Warnings as errors on our own code only; third-party headers come in as system includes.
add_library(vorhal_warnings INTERFACE)
target_compile_options(vorhal_warnings INTERFACE -Wall -Wextra -Wpedantic -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12's flow-based warnings can misfire at -O2 and above on code inlined from headers (GCC
  # bug 105329 on std::string, Asio's frame allocator). The known cases are gone at their cause
  # (BOOST_ASIO_DISABLE_STD_ALIGNED_ALLOC in the top CMakeLists.txt, strings built by append, one
  # pragma around valijson); a new one still shows as a warning but does not fail a user's build.
  target_compile_options(vorhal_warnings INTERFACE
    $<$<NOT:$<CONFIG:Debug>>:-Wno-error=mismatched-new-delete -Wno-error=restrict
    -Wno-error=stringop-overflow -Wno-error=array-bounds -Wno-error=maybe-uninitialized>)
endif()
