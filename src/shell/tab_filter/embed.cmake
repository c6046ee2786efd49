# Writes the bytes of IN as a C++ array into OUT (the module the tab views
# write out for their web processes).
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
file(WRITE ${OUT}.tmp "// Generated from the tab filter module; do not edit.\n#include <cstddef>\nnamespace mvd::shell {\nextern const unsigned char kTabFilterModule[] = {${body}};\nextern const std::size_t kTabFilterModuleSize = ${size};\n}  // namespace mvd::shell\n")
file(RENAME ${OUT}.tmp ${OUT})
