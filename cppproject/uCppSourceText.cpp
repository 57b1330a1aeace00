/*
 * Converts between a source file's bytes and the UTF-8 text the editor uses, recording the
 * encoding, the byte order mark and the first line end in TSourceFormat. Decoding tests the bytes
 * for UTF-8 and otherwise falls back to Windows-1252, using the 32-entry table for bytes 0x80 to
 * 0x9F. Encoding goes back through the same format. ReadSourceFile and WriteSourceFile wrap these
 * with the size-limited read and the atomic write.
 */
#include "uCppSourceText.h"

#include "FileUtil.h"
#include "WideString.h"
#include "uKLTString.h"

#include <filesystem>

namespace {

// Unicode of the bytes 0x80..0x9F in Windows-1252; the undefined ones keep their number.
constexpr char16_t kHigh1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The code point at Pos, which moves behind it; false for a malformed sequence.
bool NextUtf8(std::string_view s, size_t& pos, char32_t& c) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    c = b0;
    ++pos;
    return true;
  }
  int extra;
  char32_t min;
  // Lead bytes C0, C1 and F5 to FF can start no valid sequence and fall to the last branch. min is
  // the smallest value each length may carry, so overlong forms are caught below.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    extra = 1, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    extra = 2, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    extra = 3, c = b0 & 0x07, min = 0x10000;
  } else {
    return false;
  }
  // The lead needs extra bytes after it: with extra 2 and only two bytes left, counting the lead,
  // size - pos is 2 and the sequence is cut off.
  if (s.size() - pos <= static_cast<size_t>(extra)) return false;
  for (int i = 1; i <= extra; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return false;
    c = (c << 6) | (b & 0x3F);
  }
  // E0 80 80 decodes to 0, below 0x800, so it is overlong; ED A0 80 is a surrogate; F4 90 80 80
  // lies above 0x10FFFF.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
  pos += extra + 1;
  return true;
}

}  // namespace

bool IsValidUtf8(std::string_view bytes) {
  size_t pos = 0;
  char32_t c;
  while (pos < bytes.size()) {
    // Runs of ASCII, the bulk of any source, without the decoder.
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    if (!NextUtf8(bytes, pos, c)) return false;
  }
  return true;
}

std::string Cp1252ToUtf8(std::string_view bytes) {
  std::u16string wide(bytes.size(), u'\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    wide[i] = b >= 0x80 && b < 0xA0 ? kHigh1252[b - 0x80] : b;
  }
  return Utf16ToUtf8(wide);
}

bool Utf8ToCp1252(std::string_view text, std::string& bytes) {
  bytes.clear();
  bytes.reserve(text.size());
  bool ok = true;
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t c;
    // NextUtf8 does not move pos on a bad sequence, so each bad byte is replaced by '?' and
    // stepped over one at a time.
    if (!NextUtf8(text, pos, c)) {
      bytes += '?';
      ++pos;
      ok = false;
      continue;
    }
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      bytes += static_cast<char>(c);
      continue;
    }
    int found = -1;
    // Characters outside ASCII and 0xA0 to 0xFF are searched among the 32 entries; the index found
    // is the byte minus 0x80.
    for (int i = 0; i < 32; ++i)
      if (kHigh1252[i] == c) found = i;
    if (found < 0) {
      bytes += '?';
      ok = false;
    } else {
      bytes += static_cast<char>(0x80 + found);
    }
  }
  return ok;
}

TLineEnd DetectLineEnd(std::string_view text) {
  const size_t at = text.find_first_of("\r\n");
  // Only the first CR or LF decides: a\r\nb gives CRLF, and a\r at the very end gives CR.
  if (at == std::string_view::npos || text[at] == '\n') return TLineEnd::LF;
  return at + 1 < text.size() && text[at + 1] == '\n' ? TLineEnd::CRLF : TLineEnd::CR;
}

std::string DecodeSourceText(std::string_view bytes, TSourceFormat& format) {
  format = {};
  // The byte order mark is dropped only when the whole text is UTF-8; otherwise its bytes stay and
  // are decoded as Windows-1252 with the rest.
  if (bytes.starts_with(kBom) && IsValidUtf8(bytes)) {
    format.Bom = true;
    bytes.remove_prefix(kBom.size());
  } else if (!IsValidUtf8(bytes)) {
    format.Encoding = TTextEncoding::Windows1252;
  }
  format.LineEnd = DetectLineEnd(bytes);
  return format.Encoding == TTextEncoding::Utf8 ? std::string(bytes) : Cp1252ToUtf8(bytes);
}

bool EncodeSourceText(std::string_view text, const TSourceFormat& format, std::string& bytes) {
  if (format.Encoding == TTextEncoding::Windows1252) return Utf8ToCp1252(text, bytes);
  if (!IsValidUtf8(text)) return false;
  bytes.clear();
  if (format.Bom) bytes = kBom;
  bytes += text;
  return true;
}

bool ReadSourceFile(const std::string& path, std::string& text, TSourceFormat& format, std::error_code* error) {
  std::string bytes;
  if (!ReadRegularFile(path, kMaxSourceFileBytes, bytes, error)) return false;
  text = DecodeSourceText(bytes, format);
  return true;
}

bool WriteSourceFile(const std::string& path, std::string_view text, const TSourceFormat& format,
                     std::error_code* error, const std::function<bool()>& mayReplace) {
  std::string bytes;
  if (!EncodeSourceText(text, format, bytes)) {
    if (error) *error = std::make_error_code(std::errc::illegal_byte_sequence);
    return false;
  }
  return WriteFileAtomic(path, bytes, error, mayReplace);
}

uint8_t SourceKindOf(std::string_view fileName) {
  // Only the last extension counts and case is ignored: Main.CPP gives 2, boot.S gives 5 and
  // x.c.bak gives 0.
  const std::string ext = LowerAscii(std::filesystem::path(fileName).extension().string());
  if (ext == ".c") return 1;
  if (ext == ".cpp") return 2;
  if (ext == ".h") return 3;
  if (ext == ".hpp") return 4;
  if (ext == ".s") return 5;
  return 0;
}
