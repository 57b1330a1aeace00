#include "uTarvoImage.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "ComBase.h"
#include "FileUtil.h"
#include "HexDigit.h"
#include "uKLTString.h"

namespace tarvo {

namespace {

// Only a regular file is read: a FIFO or a device would block or never end.
bool NotRegular(const std::error_code& Error) {
  return Error == std::errc::invalid_argument || Error == std::errc::is_a_directory;
}

int32_t LeInt32(const unsigned char* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

void PutLe(std::string& Out, uint64_t V, int Bytes) {
  for (int i = 0; i < Bytes; ++i) Out.push_back(static_cast<char>((V >> (8 * i)) & 0xFF));
}

// Why the file ended at line LineNo (Len bytes of it read, none when ReadError tells
// why) before its end record.
std::string EarlyEndText(int LineNo, size_t Len, const std::string& ReadError) {
  if (!ReadError.empty()) return FormatEx("The HEX file could not be read after line %d: %s", LineNo - 1, ReadError);
  if (Len > 0) return FormatEx("Line %d, the last one, has no line break at its end.", LineNo);
  if (LineNo == 1) return "The HEX file is empty.";
  return FormatEx("The HEX file ends after line %d without an end record (:00000001FF).", LineNo - 1);
}

// The refusals of a HEX file's line; each answers 1, the build's failure.
int LineLengthError(const TLogFn& Log) {
  Log("HEX file line length ERROR!", clBlack);
  return 1;
}

int WrongFormat(const TLogFn& Log) {
  Log("Wrong hex-file format!", clRed);
  return 1;
}

int TooLarge(const TLogFn& Log) {
  Log("Hex file too large or address error!", clRed);
  return 1;
}

}  // namespace

int ReadTextLine(char* Buf, size_t BufSize, TRegularFileReader& Stream, size_t* Len) {
  if (!Buf || BufSize == 0) return E_INVALIDARG;
  size_t n = 0;
  int result = rlEof;
  for (;;) {
    int c = Stream.Get();
    if (c < 0) break;
    if (c == '\n') {
      result = rlLine;
      break;
    }
    if (n + 1 >= BufSize) {
      result = rlTooLong;
      break;
    }
    Buf[n++] = static_cast<char>(c);
  }
  Buf[n] = '\0';
  if (Len) *Len = n;
  return result;
}

int HexByte(const char* S) { return HexPair(S); }

int32_t HexWord(const char* S) {
  int hi = HexByte(S);
  if (hi < 0) return -1;
  int lo = HexByte(S + 2);
  if (lo < 0) return -1;
  return hi * 256 + lo;
}

bool PageEqual(const uint8_t* A, const uint8_t* B) { return std::memcmp(A, B, kPageSize) == 0; }

int32_t TTarvoImage::CopyToImage(int64_t Address, const uint8_t* Data, int Len) {
  if (Len < 0 || Address < 0 || Address > kImageSize - 1 || Address + Len > kImageSize - 1)
    return E_FAIL;
  std::memcpy(FImage + Address, Data, static_cast<size_t>(Len));
  FOccupied = static_cast<int32_t>(Address + Len);
  return 0;
}

int TTarvoImage::BuildImage(const std::string& FileName, const TLogFn& Log) {
  FStartPage = kImageSize;
  FEndPage = 0;
  FOccupied = 0;
  std::memset(FImage, 0, sizeof FImage);

  TRegularFileReader stream(FileName);
  if (!stream.IsOpen()) {
    Log(FormatEx(NotRegular(stream.OpenError()) ? "%s is not a regular file !" : "%s does not exist !", FileName), clRed);
    return 1;
  }

  char line[kLineBufSize];
  uint8_t data[kDataBufSize];
  // Base of the extended segment (02) or linear (04) address records; it moves the
  // data records that follow.
  int64_t base = 0;
  for (int lineNo = 1;; ++lineNo) {
    size_t len = 0;
    int rl;
    std::string readError;
    try {
      rl = ReadTextLine(line, sizeof line, stream, &len);
    } catch (const std::system_error& e) {
      rl = rlEof;
      readError = e.what();
    }
    if (rl == rlEof) {
      // The reader's own text tells nothing; the line after it says what the file lacks.
      Log("Unknown build RAM fault!\r\n" + EarlyEndText(lineNo, len, readError), clBlack);
      return 1;
    }
    if (line[0] != ':') return WrongFormat(Log);
    if (rl == rlTooLong) return LineLengthError(Log);
    size_t body = len;  // without a trailing CR
    if (body > 0 && line[body - 1] == '\r') --body;
    // Only the length, address and type must be there: records other than data are
    // taken without a test of their length or checksum.
    if (body < 9) return LineLengthError(Log);

    int l = HexByte(line + 1);
    int32_t a = HexWord(line + 3);
    int t = HexByte(line + 7);
    if (l < 0 || a < 0 || t < 0) return WrongFormat(Log);

    // Every record takes part in the page range, but none may reach past the pages
    // that the robot has for programs: its end would otherwise name pages that are no
    // frames (255 is the end frame) and bytes outside the image.
    int64_t addr = (t == 0x00 ? base : 0) + a;
    bool fits = addr + l <= kAppBytes;
    if (fits) {
      FStartPage = std::min<int32_t>(FStartPage, static_cast<int32_t>(addr / kPageSize));
      FEndPage = std::max<int32_t>(FEndPage, static_cast<int32_t>((addr + l + kPageSize - 1) / kPageSize));
    }

    if (t == 0x01) return fits ? 0 : TooLarge(Log);
    if (t == 0x02 || t == 0x04) {
      // The base moves later data, so its four digits must be there.
      if (body < 13) return LineLengthError(Log);
      int32_t v = HexWord(line + 9);
      if (v < 0) return WrongFormat(Log);
      base = t == 0x02 ? int64_t{v} << 4 : int64_t{v} << 16;
    }
    if (t != 0x00) {
      if (!fits) return TooLarge(Log);
      continue;
    }

    // A CR at the end is no part of the record (it could pass for a digit otherwise).
    if (body != size_t(2 * l + 11)) return LineLengthError(Log);
    unsigned sum = static_cast<unsigned>(l) + (static_cast<unsigned>(a) >> 8) + (static_cast<unsigned>(a) & 0xFF) +
                   static_cast<unsigned>(t);
    for (int i = 0; i < l; ++i) {
      int b = HexByte(line + 9 + 2 * i);
      if (b < 0) return WrongFormat(Log);
      data[i] = static_cast<uint8_t>(b);
      sum += static_cast<unsigned>(b);
    }
    int chk = HexByte(line + 9 + 2 * l);
    if (chk < 0) return WrongFormat(Log);
    if (const unsigned want = (0x100 - (sum & 0xFF)) & 0xFF; want != static_cast<unsigned>(chk)) {
      Log(FormatEx("HEX file chksum ERROR!\r\nLine %d: the checksum is %0.2x where the record's bytes give %0.2x.", lineNo, chk,
                   static_cast<int>(want)),
          clRed);
      return 1;
    }
    if (!fits) return TooLarge(Log);
    if (CopyToImage(addr, data, l) != 0) {
      Log("Copying to ram image failed!", clRed);
      return 1;
    }
  }
}

bool ReadLastImage(const std::string& Path, TLastImage& Last) {
  std::memset(Last.Buf, 0, sizeof Last.Buf);
  Last.Pages = 0;
  TRegularFileReader file(Path);
  if (!file.IsOpen()) return false;
  unsigned char head[kLastImageHeaderSize];
  if (!file.ReadExact(head, sizeof head)) return false;
  if (std::memcmp(head, "DIZUR", 5) != 0) return false;
  int32_t last = LeInt32(head + 14);
  int32_t size = LeInt32(head + 18);
  // Only whole pages can vouch for what the robot holds.
  if (last < 0 || last > kImagePages - 1 || size != kPageSize) return false;
  uint8_t buf[kImageSize] = {};
  if (!file.ReadExact(buf, static_cast<size_t>(last + 1) * kPageSize)) return false;
  std::memcpy(Last.Buf, buf, sizeof buf);
  Last.Pages = last + 1;
  return true;
}

std::string LastImageBytes(const uint8_t* Image, int Pages) {
  Pages = std::clamp(Pages, 0, kImagePages);
  std::string out("DIZUR", 5);
  out.push_back('\0');
  PutLe(out, static_cast<uint64_t>(kLastImageVersion), 8);
  PutLe(out, static_cast<uint32_t>(Pages - 1), 4);
  PutLe(out, kPageSize, 4);
  out.append(reinterpret_cast<const char*>(Image), static_cast<size_t>(Pages) * kPageSize);
  return out;
}

bool PageUnchanged(const uint8_t* Image, const TLastImage& Last, int Page) {
  if (Page < 0 || Page >= Last.Pages) return false;
  return PageEqual(Image + Page * kPageSize, Last.Buf + Page * kPageSize);
}

const char* LongJumpAtStart(const uint8_t* Image) {
  // 1001 010k kkkk 11ck: c is 0 for JMP, 1 for CALL. The word is little-endian.
  const unsigned word = static_cast<unsigned>(Image[0]) | static_cast<unsigned>(Image[1]) << 8;
  if ((word & 0xFE0E) == 0x940C) return "JMP";
  if ((word & 0xFE0E) == 0x940E) return "CALL";
  return nullptr;
}

}  // namespace tarvo
