// The frames of the robot's bootloader: a page number, 64 bytes and a CRC-16/ARC.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvo {

inline constexpr int kFrameSize = 67;
inline constexpr uint8_t kEndFramePage = 255;

uint16_t Crc16Update(uint16_t Crc, uint8_t B);
uint16_t Crc16(const uint8_t* Data, size_t Len, uint16_t Crc = 0);

// A page below EndPage gives its page frame, any other the end frame.
void BuildFrame(const uint8_t* Image, int Page, int EndPage, uint8_t* Frame);
// The last two bytes of a frame, low byte first.
uint16_t FrameCrc(const uint8_t* Frame);

}  // namespace tarvo
