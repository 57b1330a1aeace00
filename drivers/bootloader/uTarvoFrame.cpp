/*
 * Builds the bootloader's 67-byte frames and their table-driven CRC-16. BuildFrame fills a frame
 * from one page of the image and stores the CRC at its end, and FrameCrc reads that CRC back.
 */
#include "uTarvoFrame.h"

#include <array>
#include <cstring>

#include "uTarvoImage.h"

namespace tarvo {

namespace {
// Polynomial 0x8005 processed bit-reflected.
constexpr std::array<uint16_t, 256> MakeTable() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned c = i;
    // Each table entry is its index shifted through eight steps of the reflected polynomial
    // 0xA001.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xA001u : c >> 1;
    t[i] = static_cast<uint16_t>(c);
  }
  return t;
}
constexpr std::array<uint16_t, 256> kCrcTable = MakeTable();
}  // namespace

uint16_t Crc16Update(uint16_t Crc, uint8_t B) {
  return static_cast<uint16_t>(kCrcTable[(Crc ^ B) & 0xFF] ^ (Crc >> 8));
}

uint16_t Crc16(const uint8_t* Data, size_t Len, uint16_t Crc) {
  for (size_t i = 0; i < Len; ++i) Crc = Crc16Update(Crc, Data[i]);
  return Crc;
}

void BuildFrame(const uint8_t* Image, int Page, int EndPage, uint8_t* Frame) {
  // Also bounded by kImagePages, whatever EndPage says.
  if (Page >= 0 && Page < EndPage && Page < kImagePages) {
    Frame[0] = static_cast<uint8_t>(Page);
    std::memcpy(Frame + 1, Image + Page * kPageSize, kPageSize);
    // The CRC covers the page byte and the 64 data bytes. Bytes 65 and 66 hold it, low byte first.
    uint16_t crc = Crc16(Frame, 1 + kPageSize);
    Frame[65] = static_cast<uint8_t>(crc & 0xFF);
    Frame[66] = static_cast<uint8_t>(crc >> 8);
  } else {
    // End frame: 0xFF everywhere but byte 66, so its page byte is 255 and FrameCrc reads 0x00FF.
    std::memset(Frame, 0xFF, kFrameSize);
    Frame[66] = 0;
  }
}

uint16_t FrameCrc(const uint8_t* Frame) { return static_cast<uint16_t>(Frame[65] | Frame[66] << 8); }

}  // namespace tarvo
