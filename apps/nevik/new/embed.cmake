# Writes OUTPUT, a C++ header holding files as raw string literals, so that the program carries
# the kits and templates it writes. LIST names a CMake file that sets FILES to entries
# "identifier|path".
#   cmake -DOUTPUT=... -DLIST=embed_list.cmake -P embed.cmake
include("${LIST}")
set(text "// Generated from the connector kits and project templates by embed.cmake; do not edit.\n")
string(APPEND text "#pragma once\n\n#include <string_view>\n\nnamespace vorhal::nevik::embedded {\n\n")
foreach(entry IN LISTS FILES)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 path)
  file(READ "${path}" content)
  string(FIND "${content}" ")vorhal_embed\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${path} holds the raw string delimiter")
  endif()
  string(APPEND text "inline constexpr std::string_view ${name} = R\"vorhal_embed(${content})vorhal_embed\";\n\n")
endforeach()
string(APPEND text "}  // namespace vorhal::nevik::embedded\n")
file(WRITE "${OUTPUT}.tmp" "${text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
