/*
 * Checks the CRC-32 routine in three ways: against known table entries and the standard check
 * value, against python's zlib.crc32 over many lengths (including split, chained updates), and
 * through the table self-check on an intact and a damaged table. Crc wraps the raw update with the
 * standard preset and final inversion.
 */
#include "crc32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>

#include "PythonPeer_testutil.h"

namespace {

uint32_t Crc(const std::string& s) {
  uint32_t c = 0xFFFFFFFFu;
  Crc32Update(s.data(), c, static_cast<int64_t>(s.size()));
  return ~c;
}

TEST(Crc32, TableEntriesAndCheckValue) {
  EXPECT_EQ(Crc32Table[0], 0u);
  EXPECT_EQ(Crc32Table[1], 0x77073096u);
  EXPECT_EQ(Crc32Table[255], 0x2D02EF8Du);
  EXPECT_EQ(Crc("123456789"), 0xCBF43926u);
  uint32_t c = 0x12345678u;
  // A zero or negative length must leave the running value as it was, even with a null buffer.
  Crc32Update("x", c, 0);
  Crc32Update(nullptr, c, -5);
  EXPECT_EQ(c, 0x12345678u);
}

// Vectors of many lengths, judged by python's zlib.crc32; a chained update equals one pass.
TEST(Crc32, EqualsZlib) {
  // A fixed seed gives the same random vectors on every run, so any failure repeats.
  std::mt19937 rng(42);
  std::vector<std::string> vectors = {"", "a", "abc", "The quick brown fox jumps over the lazy dog", std::string(1, '\0'),
                                      std::string(1000, '\xFF')};
  for (size_t len : {1u, 3u, 7u, 64u, 255u, 4096u, 70001u}) {
    std::string s(len, '\0');
    for (char& ch : s) ch = static_cast<char>(rng());
    vectors.push_back(s);
  }
  std::string data;
  for (const auto& v : vectors) {
    // Each vector is sent as n's four bytes as they lie in memory, followed by its bytes. The
    // script reads the length with '<I', which matches this layout on a little-endian host.
    const uint32_t n = static_cast<uint32_t>(v.size());
    data.append(reinterpret_cast<const char*>(&n), 4);
    data += v;
  }
  const std::string out = RunPython(R"(
import struct, sys, zlib
d = open(sys.argv[1], 'rb').read()
p = 0
while p < len(d):
    n, = struct.unpack_from('<I', d, p); p += 4
    print('%08X' % zlib.crc32(d[p:p+n])); p += n
)",
                                    data);
  std::istringstream lines(out);
  for (const auto& v : vectors) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(std::stoul(line, nullptr, 16), Crc(v)) << v.size();
    uint32_t chained = 0xFFFFFFFFu;
    // For an odd length such as 7 the halves are 3 and 4 bytes. The value carried between the two
    // calls must give the one-pass result.
    const size_t half = v.size() / 2;
    Crc32Update(v.data(), chained, static_cast<int64_t>(half));
    Crc32Update(v.data() + half, chained, static_cast<int64_t>(v.size() - half));
    EXPECT_EQ(~chained, Crc(v));
  }
}

TEST(Crc32, StartupCheck) {
  EXPECT_EQ(Crc32StartupMessage(), "");
  EXPECT_EQ(Crc32TableCheck(Crc32Table), "");
  uint32_t damaged[256];
  std::memcpy(damaged, Crc32Table, sizeof damaged);
  // Flipping a single bit of one entry must make the table check report a CRC other than the
  // expected one.
  damaged[17] ^= 0x00010000u;
  const std::string msg = Crc32TableCheck(damaged);
  // The damaged table checks itself, as it would at start-up; python computes the same.
  std::string bytes(reinterpret_cast<const char*>(damaged), sizeof damaged);
  const std::string expected = RunPython(R"(
import struct, sys
d = open(sys.argv[1], 'rb').read()
t = struct.unpack('<256I', d)
c = 0xFFFFFFFF
for b in d:
    c = t[(c ^ b) & 0xFF] ^ (c >> 8)
print('CRC32 Table CRC32 is %08X, expecting $6FCF9E13' % (c ^ 0xFFFFFFFF), end='')
)",
                                         bytes);
  EXPECT_EQ(msg, expected);
  EXPECT_NE(msg.find("CRC32 Table CRC32 is "), std::string::npos);
}

}  // namespace
