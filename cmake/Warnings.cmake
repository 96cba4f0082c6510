# Warnings as errors on our own code only; third-party headers come in as system includes.
add_library(vorhal_warnings INTERFACE)
target_compile_options(vorhal_warnings INTERFACE -Wall -Wextra -Wpedantic -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12's flow-based warnings misfire at -O2 and above on code inlined from Boost.Asio's
  # coroutine frame allocator (aligned_alloc paired with its own free) and on std::string
  # copies; they stay visible as warnings but do not fail optimised builds.
  target_compile_options(vorhal_warnings INTERFACE
    $<$<NOT:$<CONFIG:Debug>>:-Wno-error=mismatched-new-delete -Wno-error=restrict
    -Wno-error=stringop-overflow -Wno-error=array-bounds -Wno-error=maybe-uninitialized>)
endif()
