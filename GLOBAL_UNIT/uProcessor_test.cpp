#include "uProcessor.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(' ');
  const size_t b = s.find_last_not_of(' ');
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

TEST(Processor, BufferRules) {
  uint8_t small[47];
  std::memset(small, 0xAA, sizeof small);
  GetCpuBrandString(small, sizeof small);
  for (uint8_t b : small) EXPECT_EQ(b, 0xAA);
  GetCpuBrandString(nullptr, 100);  // nothing happens

  uint8_t buf[64];
  std::memset(buf, 0xAA, sizeof buf);
  GetCpuBrandString(buf, sizeof buf);
  for (size_t i = 48; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 0xAA) << "no terminator of its own";
}

// A processor that reports the brand leaves gives a printable text of at most 47
// bytes (it ends in a NUL inside the 48); one that does not gives the empty text.
TEST(Processor, BrandText) {
  TCpuidRegs regs{};
  CpuidQuery(regs, 0x80000000u);
  const std::string brand = CpuBrandText();
#if defined(__i386__) || defined(__x86_64__)
  if (regs.EAX >= 0x80000004u) {
    EXPECT_FALSE(Trim(brand).empty());
    EXPECT_LE(brand.size(), 47u);
    for (char c : brand) EXPECT_TRUE(c >= 32 && c < 127) << static_cast<int>(c);
    return;
  }
#endif
  EXPECT_EQ(brand, "");
}

}  // namespace
