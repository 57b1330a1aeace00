/*
 * Checks HexDigit against all 256 byte values and HexPair on characters and on text, including its
 * compile-time use.
 */
#include "HexDigit.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(HexDigit, ReadsTheTwentyTwoDigitsAndNothingElse) {
  std::string hex;
  // Every byte value is tried, so only the 22 digit characters may yield a value.
  for (int c = 0; c < 256; ++c) {
    const int d = HexDigit(static_cast<unsigned char>(c));
    EXPECT_EQ(IsHexDigit(static_cast<unsigned char>(c)), d >= 0) << c;
    if (d < 0) continue;
    hex += static_cast<char>(c);
    // OR with 0x20 lowers an uppercase letter, e.g. 'A' (0x41) becomes 'a' (0x61), giving 10.
    EXPECT_EQ(d, c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10) << c;
  }
  EXPECT_EQ(hex, "0123456789ABCDEFabcdef");
}

TEST(HexDigit, PairIsTheByteItWritesOrMinusOne) {
  struct Case {
    char hi, lo;
    int byte;
  };
  const Case cases[] = {
      {'0', '0', 0x00}, {'F', 'f', 0xFF}, {'1', 'e', 0x1E}, {'a', '0', 0xA0},
      {'G', '0', -1},   {'0', 'g', -1},   {' ', '1', -1},   {'1', '\0', -1},
      {'\xC3', '1', -1},  // a byte above 127 is no digit, though char is signed
  };
  for (const Case& c : cases) EXPECT_EQ(HexPair(c.hi, c.lo), c.byte) << c.hi << c.lo;
  // static_assert checks that the function can be evaluated at compile time.
  static_assert(HexPair('7', 'F') == 0x7F);
}

TEST(HexDigit, PairsReadHighFirstAndRefuseAnyNonDigit) {
  struct Case {
    const char* text;
    int value;
  };
  // The empty text yields -1 without reading beyond its NUL.
  const Case cases[] = {{"A5", 0xA5}, {"0f", 0x0F}, {"ff", 0xFF}, {"00", 0},   {"G0", -1},
                        {"0G", -1},   {" 1", -1},   {"1 ", -1},   {"", -1}};
  for (const Case& c : cases) EXPECT_EQ(HexPair(c.text), c.value) << '"' << c.text << '"';
  static_assert(HexPair("7e") == 0x7E);
}

}  // namespace
