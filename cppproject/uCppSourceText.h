// The bytes of a source file and the text the editor shows of them. A file keeps what it
// was read as: valid UTF-8 stays UTF-8, anything else is Windows-1252 (every byte has a
// character there, so nothing is lost), a UTF-8 byte order mark stays, and the line ends
// are those of the file, byte for byte. New files are UTF-8 with LF.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

enum class TTextEncoding : uint8_t { Utf8, Windows1252 };
enum class TLineEnd : uint8_t { LF, CRLF, CR };

struct TSourceFormat {
  TTextEncoding Encoding = TTextEncoding::Utf8;
  TLineEnd LineEnd = TLineEnd::LF;  // for lines the user adds; the file's own ends stay as read
  bool Bom = false;                 // a UTF-8 byte order mark in front
  friend bool operator==(const TSourceFormat&, const TSourceFormat&) = default;
};

// Source files larger than this are not opened: the editor would crawl, and no AVR
// program has such a source.
inline constexpr int64_t kMaxSourceFileBytes = 64ll * 1024 * 1024;

// Whether Bytes is UTF-8 as the standard has it (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool IsValidUtf8(std::string_view bytes);

// Windows-1252 to UTF-8 and back. The five bytes that code page leaves undefined stand
// for the C1 controls of the same number, so every byte goes there and back unchanged.
std::string Cp1252ToUtf8(std::string_view bytes);
// False when Text holds a character that Windows-1252 cannot write (Bytes then holds
// "?" in its place) or is no valid UTF-8.
bool Utf8ToCp1252(std::string_view text, std::string& bytes);

// The end of the first line that has one; LF for a text without line ends.
TLineEnd DetectLineEnd(std::string_view text);

// The UTF-8 text of a file's bytes and the format they were in.
std::string DecodeSourceText(std::string_view bytes, TSourceFormat& format);
// The bytes of Text in Format; false (Bytes unusable) when the encoding cannot hold
// every character of it.
bool EncodeSourceText(std::string_view text, const TSourceFormat& format, std::string& bytes);

// A regular file of at most kMaxSourceFileBytes as text with its format. False with the
// reason (errc::file_too_large for a larger file, errc::invalid_argument for what is no
// regular file).
bool ReadSourceFile(const std::string& path, std::string& text, TSourceFormat& format,
                    std::error_code* error = nullptr);
// Writes Text in Format atomically: the file keeps its mode, and a symbolic link keeps
// pointing at the file, which is the one replaced. A text that Format's encoding cannot
// hold is refused with errc::illegal_byte_sequence before anything is written.
// MayReplace is WriteFileAtomic's last look before the file is replaced.
bool WriteSourceFile(const std::string& path, std::string_view text, const TSourceFormat& format,
                     std::error_code* error = nullptr, const std::function<bool()>& mayReplace = {});

// The source kind of a file name by its extension, ignoring case: 1 ".c", 2 ".cpp",
// 3 ".h", 4 ".hpp", 5 ".s", 0 anything else (the fk* values of the project interfaces).
uint8_t SourceKindOf(std::string_view fileName);
