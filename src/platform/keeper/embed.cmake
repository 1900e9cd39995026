# cmake -DIN=<program> -DOUT=<source> -P embed.cmake: the keeper program as a byte array in C++.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT}.tmp
  "// Generated from the keeper program; do not edit.\n"
  "#include <cstddef>\n"
  "namespace velmo::platform {\n"
  "extern const unsigned char kKeeperImage[];\n"
  "extern const std::size_t kKeeperImageSize;\n"
  "const unsigned char kKeeperImage[] = {\n${bytes}};\n"
  "const std::size_t kKeeperImageSize = ${size};\n"
  "}  // namespace velmo::platform\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
