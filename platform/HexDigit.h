// The value of one hexadecimal digit, for every reader of hex text from GUID literals up.
#pragma once

// 0 to 15 for '0' to '9', 'A' to 'F' and 'a' to 'f'; -1 for any other byte.
constexpr int HexDigit(unsigned char c) {
  return c >= '0' && c <= '9'   ? c - '0'
         : c >= 'a' && c <= 'f' ? c - 'a' + 10
         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                : -1;
}

constexpr bool IsHexDigit(unsigned char c) { return HexDigit(c) >= 0; }

// The byte that two digits write, high one first; -1 when either is no digit.
constexpr int HexPair(char hi, char lo) {
  const int h = HexDigit(static_cast<unsigned char>(hi));
  const int l = HexDigit(static_cast<unsigned char>(lo));
  return h < 0 || l < 0 ? -1 : h * 16 + l;
}

// The same for the two digits at S; the second is not looked at when the first is none,
// so a text of fewer than two characters is read no further than its NUL.
constexpr int HexPair(const char* s) {
  return HexDigit(static_cast<unsigned char>(s[0])) < 0 ? -1 : HexPair(s[0], s[1]);
}
