/*
 * Table-driven checks of the three scanners. Each case states whether the scan succeeds, its value
 * and how far the pointer moves, and a failed case must leave the pointer where it was.
 */
#include "uParseBasic.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct ScanCase {
  const char* text;
  bool ok;
  int64_t value;
  int consumed;  // bytes the pointer moved
};

// T is the scanner's value type. The value is widened to int64_t for comparison, so that both
// 4294967295 and -5 fit, and it is checked only when the expected and the actual scan both
// succeed.
template <class T, class F>
void RunTable(const std::vector<ScanCase>& cases, F scan) {
  for (const auto& c : cases) {
    const char* p = c.text;
    T v = 0;
    const bool ok = scan(p, v);
    EXPECT_EQ(ok, c.ok) << c.text;
    // consumed counts skipped blanks too: "  42x" moves 4 bytes, two blanks and two digits.
    EXPECT_EQ(p - c.text, c.ok ? c.consumed : 0) << c.text;
    if (c.ok && ok) {
      EXPECT_EQ(static_cast<int64_t>(v), c.value) << c.text;
    }
  }
}

TEST(ParseBasic, ScanUnsigned) {
  RunTable<uint32_t>(
      {
          {"0", true, 0, 1},
          {"  42x", true, 42, 4},
          {"4294967295", true, 4294967295, 10},
          {"4294967296", true, 0, 10},  // ten digits wrap in 32 bits
          {"12345678901", false, 0, 0},
          {"", false, 0, 0},
          {"  ", false, 0, 0},
          {"\t1", false, 0, 0},  // only 32 is a blank
          {"-1", false, 0, 0},
      },
      [](const char*& p, uint32_t& v) { return ScanUnsigned(p, v); });
}

TEST(ParseBasic, ScanSigned) {
  RunTable<int32_t>(
      {
          {"-5", true, -5, 2},
          {" 2147483647", true, 2147483647, 11},
          {"2147483648", false, 0, 0},
          {"4294967297", true, 1, 10},  // wraps to a positive value
          {"-", false, 0, 0},
          {"x", false, 0, 0},
      },
      [](const char*& p, int32_t& v) { return ScanSigned(p, v); });
}

TEST(ParseBasic, ScanHex) {
  RunTable<uint32_t>(
      {
          {"41;", true, 0x41, 2},
          {"fFz", true, 0xFF, 2},
          {"123456789", true, 0x12345678, 8},
          {"DEADBEEF", true, 0xDEADBEEF, 8},
          {"41", false, 0, 0},  // the end of the text before the 8th digit
          {"g", false, 0, 0},
          {" 1 ", true, 1, 2},
      },
      [](const char*& p, uint32_t& v) { return ScanHex(p, v); });
}

}  // namespace
