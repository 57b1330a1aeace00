/*
 * Checks the CRC in three ways: against the CRC-16/ARC check value, against fixed golden frames,
 * and against an independent bit-by-bit Python reference. Also checks that every page from EndPage
 * on yields the end frame.
 */
#include "uTarvoFrame.h"

#include <gtest/gtest.h>

#include <random>

#include "tarvo_testutil.h"
#include "uTarvoImage.h"

using namespace tarvo;

namespace {

TEST(Crc16, CheckValueAndGoldens) {
  const char* check = "123456789";
  // 0xBB3D is the CRC-16/ARC check value for the nine ASCII digits.
  EXPECT_EQ(Crc16(reinterpret_cast<const uint8_t*>(check), 9), 0xBB3D);

  // Frames whose CRCs a bit-by-bit reference computed.
  uint8_t image[kImageSize] = {};
  for (int i = 0; i < 64; ++i) image[5 * 64 + i] = static_cast<uint8_t>(i * 7 + 3);
  for (int i = 0; i < 64; ++i) image[1 * 64 + i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 64; ++i) image[117 * 64 + i] = 0xFF;
  uint8_t frame[kFrameSize];
  // Page 0 is all zeros. Starting from 0, zero bytes keep the CRC at 0, so its golden is 0x0000.
  const std::pair<int, uint16_t> goldens[] = {{0, 0x0000}, {5, 0x11DD}, {1, 0xB7A8}, {117, 0x0997}};
  for (auto [page, crc] : goldens) {
    BuildFrame(image, page, 118, frame);
    EXPECT_EQ(frame[0], page);
    EXPECT_EQ(FrameCrc(frame), crc) << page;
    EXPECT_EQ(frame[65], crc & 0xFF);
    EXPECT_EQ(frame[66], crc >> 8);
  }
}

TEST(Crc16, AgreesWithBitwiseReferenceOnRandomFrames) {
  std::mt19937 rng(42);
  uint8_t image[kImageSize];
  for (auto& b : image) b = static_cast<uint8_t>(rng());
  // The script repeats the same reflected algorithm bit by bit, without a table. It reads one hex
  // line per frame and prints one decimal CRC per line.
  std::string script = "import sys\n"
                       "for line in sys.stdin:\n"
                       "    c = 0\n"
                       "    for b in bytes.fromhex(line.strip()):\n"
                       "        c ^= b\n"
                       "        for _ in range(8):\n"
                       "            c = (c >> 1) ^ 0xA001 if c & 1 else c >> 1\n"
                       "    print(c)\n";
  tarvo_test::TTempDir dir;
  tarvo_test::WriteFile(dir.File("ref.py"), script);
  std::string input;
  std::vector<uint16_t> ours;
  uint8_t frame[kFrameSize];
  // Every ninth page from 0 to 117 gives fourteen frames.
  for (int page = 0; page < 118; page += 9) {
    BuildFrame(image, page, 118, frame);
    char hex[3];
    // Only the first 65 bytes, the part the CRC covers.
    for (int i = 0; i < 65; ++i) {
      snprintf(hex, sizeof hex, "%02x", frame[i]);
      input += hex;
    }
    input += "\n";
    ours.push_back(FrameCrc(frame));
  }
  tarvo_test::WriteFile(dir.File("in.txt"), input);
  std::string out;
  // Needs python3 on the path. Run returns -1 when the command cannot run, which fails the
  // assertion.
  ASSERT_EQ(tarvo_test::Run("python3 " + dir.File("ref.py") + " < " + dir.File("in.txt"), &out), 0);
  std::vector<uint16_t> ref;
  for (size_t pos = 0; pos < out.size();) {
    size_t nl = out.find('\n', pos);
    ref.push_back(static_cast<uint16_t>(std::stoi(out.substr(pos, nl - pos))));
    pos = nl + 1;
  }
  EXPECT_EQ(ours, ref);
}

TEST(Frame, EndFrameForEveryPageFromTheEndOn) {
  uint8_t image[kImageSize] = {};
  uint8_t frame[kFrameSize];
  // With EndPage 3, every page from 3 on, including ones past the image, must give the end frame.
  for (int page : {3, 4, 117, 118, 255}) {
    BuildFrame(image, page, 3, frame);
    EXPECT_EQ(frame[0], 255);
    for (int i = 1; i <= 65; ++i) ASSERT_EQ(frame[i], 255) << i;
    EXPECT_EQ(frame[66], 0);
    // Bytes 65 and 66 are 0xFF and 0, read low byte first: 255.
    EXPECT_EQ(FrameCrc(frame), 255);
  }
}

}  // namespace
