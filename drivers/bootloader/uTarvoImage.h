// The robot's flash image: Intel HEX into 8 KB, the range of pages to send, and the
// image of the last successful flash that differential flashing compares against.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "FileUtil.h"
#include "uLogColors.h"

namespace tarvo {

inline constexpr int kImageSize = 8192;
inline constexpr int kPageSize = 64;
inline constexpr int kImagePages = kImageSize / kPageSize;  // 128
// The bootloader owns the top of the flash: programs fit into pages 0 to 117.
inline constexpr int kAppPages = 118;
inline constexpr int kAppBytes = kAppPages * kPageSize;  // 7552

inline constexpr size_t kLineBufSize = 1024;  // characters of one line, its zero included
inline constexpr size_t kDataBufSize = 255;

inline constexpr const char* kLastImageName = "RAMSSLAST.ram";
inline constexpr int64_t kLastImageVersion = 100000000;  // "1.0.0.0"
inline constexpr int kLastImageHeaderSize = 22;

using TLogFn = std::function<void(std::string_view Text, int32_t Color)>;

// ReadTextLine results
inline constexpr int rlLine = 0;     // an LF ended the line
inline constexpr int rlEof = 3;      // the file ended before an LF
inline constexpr int rlTooLong = 4;  // the line does not fit the buffer; nothing was stored past it

// Reads up to an LF, which it drops, into Buf (BufSize bytes) and ends Buf with a zero.
int ReadTextLine(char* Buf, size_t BufSize, TRegularFileReader& Stream, size_t* Len = nullptr);
// Two (four) hex digits, the first pair the high byte; -1 when any is no hex digit.
int HexByte(const char* S);
int32_t HexWord(const char* S);

bool PageEqual(const uint8_t* A, const uint8_t* B);

struct TTarvoImage {
  uint8_t FImage[kImageSize] = {};
  int32_t FStartPage = kImageSize;
  int32_t FEndPage = 0;
  int32_t FOccupied = 0;

  // Reads FileName into FImage and sets the page range: 0 success, 1 failure after
  // its one message.
  int BuildImage(const std::string& FileName, const TLogFn& Log);
  int32_t CopyToImage(int64_t Address, const uint8_t* Data, int Len);
};

// The last flashed image. Pages counts the pages the file vouches for (from page 0);
// every other page of Buf is zero and must never count as held by the robot.
struct TLastImage {
  uint8_t Buf[kImageSize] = {};
  int Pages = 0;
};

// True when Path held a valid file, read into Last. A missing, foreign, malformed or
// short file is no last image.
bool ReadLastImage(const std::string& Path, TLastImage& Last);
// The file's bytes for pages 0 to Pages - 1 of Image.
std::string LastImageBytes(const uint8_t* Image, int Pages);

// The differential rule: a page may be skipped only when the last image vouches for it
// and holds the same 64 bytes.
bool PageUnchanged(const uint8_t* Image, const TLastImage& Last, int Page);

// "JMP" or "CALL" when the instruction at address 0 is one of the two-word jumps that
// only AVRs of more than 8 KB have (a program built for such an AVR starts its vector
// table with them); null for any other instruction.
const char* LongJumpAtStart(const uint8_t* Image);

}  // namespace tarvo
