// The value of one hexadecimal digit, for every reader of hex text from GUID literals up.
#pragma once

// 0 to 15 for '0' to '9', 'A' to 'F' and 'a' to 'f'; -1 for any other byte.
constexpr int HexDigit(unsigned char c) {
  return c >= '0' && c <= '9'   ? c - '0'
         : c >= 'a' && c <= 'f' ? c - 'a' + 10
         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                : -1;
}
