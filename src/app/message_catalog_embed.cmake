# Turns the French message catalog into its two build products:
#   OUT_CPP  a C++ file defining mvd::embedded_message_catalog_text(), the
#            catalog's exact bytes, compiled into mvd_app;
#   OUT_JSON the page dictionary, a byte-for-byte copy of the same file, which
#            the page's bundler imports as a JSON module.
# Run with cmake -P; inputs IN_JSON, OUT_CPP, OUT_JSON.
# Other JSON tables built into the program (the agent's tool definitions) go
# through the same script: SYMBOL names the function instead, and OUT_JSON
# may be left out when nothing else reads a copy.
if(NOT SYMBOL)
  set(SYMBOL embedded_message_catalog_text)
endif()
if(NOT IN_JSON OR NOT OUT_CPP)
  message(FATAL_ERROR "JSON embedding needs IN_JSON and OUT_CPP")
endif()

# HEX keeps every byte as it is (no encoding or line-end changes).
file(READ "${IN_JSON}" catalog_hex HEX)
string(LENGTH "${catalog_hex}" hex_length)
if(hex_length EQUAL 0)
  message(FATAL_ERROR "embedded JSON ${IN_JSON} is empty")
endif()
math(EXPR byte_count "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," catalog_bytes "${catalog_hex}")
# Break the array into lines of 24 bytes to keep the file readable by tools.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n" catalog_bytes "${catalog_bytes}")

set(cpp "// Generated from ${IN_JSON}; do not edit.\n")
string(APPEND cpp "#include <cstddef>\n#include <string_view>\n\nnamespace mvd {\nnamespace {\n")
string(APPEND cpp "constexpr unsigned char kCatalog[] = {\n${catalog_bytes}\n};\n}  // namespace\n\n")
string(APPEND cpp "std::string_view ${SYMBOL}() {\n")
string(APPEND cpp "  return std::string_view(reinterpret_cast<const char*>(kCatalog), ${byte_count});\n}\n\n")
string(APPEND cpp "}  // namespace mvd\n")

file(WRITE "${OUT_CPP}" "${cpp}")
if(OUT_JSON)
  file(COPY_FILE "${IN_JSON}" "${OUT_JSON}")
endif()
