# Warnings as errors on our own code only; third-party headers come in as system includes.
add_library(vorhal_warnings INTERFACE)
target_compile_options(vorhal_warnings INTERFACE -Wall -Wextra -Wpedantic -Werror)
