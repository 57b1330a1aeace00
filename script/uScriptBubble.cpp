/*
 * Writes and reads script bubble files. EncodeBubble builds the uncompressed body, deflates it and
 * prefixes the magic and version. DecodeBubble checks the header, inflates the body within
 * kBubbleMaxBody, then checks each stored length against the bytes that remain. It builds the
 * content in a local and moves it into the caller's object only after every check has passed.
 */
#include "uScriptBubble.h"

#include "uZInflate.h"

#include <zlib.h>

#include <cstring>
#include <stdexcept>

namespace {

// Lowest byte first: 0x01020304 is written as 04 03 02 01. GetInt32 reverses this and expects four
// bytes to exist from pos.
void PutInt32(std::string& out, int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) out += static_cast<char>((u >> (8 * i)) & 0xFF);
}

int32_t GetInt32(std::string_view s, size_t pos) {
  uint32_t u = 0;
  for (int i = 0; i < 4; ++i) u |= static_cast<uint32_t>(static_cast<unsigned char>(s[pos + i])) << (8 * i);
  return static_cast<int32_t>(u);
}

// Writes the message only when the caller asked for one, and always returns false so callers can
// return Fail(...) directly.
bool Fail(std::string* why, const char* text) {
  if (why) *why = text;
  return false;
}

// The whole zlib stream; what follows its end is not read.
bool Inflate(std::string_view packed, std::string& body, std::string* why) {
  switch (InflateBounded(packed, kBubbleMaxBody, body)) {
    case TInflateResult::Ok: return true;
    case TInflateResult::TooBig: return Fail(why, "the compressed body is too large");
    // Any inflate result other than Ok or TooBig counts as damage.
    default: return Fail(why, "the compressed body is damaged or cut short");
  }
}

}  // namespace

std::string EncodeBubble(std::string_view script, std::u16string_view markup) {
  // The markup limit is half of INT32_MAX because each char16_t takes two bytes in the stored
  // count.
  if (script.size() > INT32_MAX || markup.size() > INT32_MAX / 2)
    throw std::length_error("script bubble too large");
  std::string body;
  body.reserve(8 + script.size() + 2 * markup.size());
  PutInt32(body, static_cast<int32_t>(script.size()));
  body.append(script);
  PutInt32(body, static_cast<int32_t>(2 * markup.size()));
  // Each UTF-16 unit is stored low byte first. Units are not interpreted, so a lone surrogate
  // passes through unchanged.
  for (char16_t c : markup) {
    body += static_cast<char>(c & 0xFF);
    body += static_cast<char>(c >> 8);
  }
  // compressBound sizes the buffer for the worst case; compress2 then sets bound to the real
  // output size, and the resize trims to it.
  uLongf bound = compressBound(static_cast<uLong>(body.size()));
  std::string packed(bound, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &bound, reinterpret_cast<const Bytef*>(body.data()),
                static_cast<uLong>(body.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
    throw std::runtime_error("script bubble could not be compressed");
  packed.resize(bound);

  std::string out(kBubbleMagic, 4);
  const uint64_t v = static_cast<uint64_t>(kBubbleVersion);
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  out += packed;
  return out;
}

TBubbleDecode DecodeBubble(std::string_view file, TBubbleContent& out, std::string* why) {
  if (file.size() < 12 || std::memcmp(file.data(), kBubbleMagic, 4) != 0) {
    Fail(why, "not a script bubble");
    return TBubbleDecode::BadHeader;
  }
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(file[4 + i])) << (8 * i);
  // Compared as signed to match the Int64 version constant.
  if (static_cast<int64_t>(v) != kBubbleVersion) {
    Fail(why, "unknown script bubble version");
    return TBubbleDecode::BadHeader;
  }
  std::string body;
  if (!Inflate(file.substr(12), body, why)) return TBubbleDecode::Damaged;

  if (body.size() < 4) {
    Fail(why, "the source length is missing");
    return TBubbleDecode::Damaged;
  }
  const int32_t n = GetInt32(body, 0);
  // The size check above makes body.size() - 4 unable to wrap. A 7-byte body with n = 100 fails
  // because 100 > 3, and n at INT32_MAX fails the same way.
  if (n < 0 || static_cast<uint64_t>(n) > body.size() - 4) {
    Fail(why, "the source length does not fit");
    return TBubbleDecode::Damaged;
  }
  const size_t markupAt = 4 + static_cast<size_t>(n);
  // The check on n keeps markupAt at most body.size(), so this subtraction cannot wrap.
  if (body.size() - markupAt < 4) {
    Fail(why, "the markup length is missing");
    return TBubbleDecode::Damaged;
  }
  const int32_t m = GetInt32(body, markupAt);
  // Bytes behind the markup are allowed and are never read.
  if (m < 0 || static_cast<uint64_t>(m) > body.size() - markupAt - 4) {
    Fail(why, "the markup length does not fit");
    return TBubbleDecode::Damaged;
  }
  TBubbleContent c;
  c.Script.assign(body, 4, static_cast<size_t>(n));
  // m is a byte count, so 3 bytes give one char16_t.
  c.Markup.resize(static_cast<size_t>(m) / 2);  // an odd count drops its last byte
  const char* p = body.data() + markupAt + 4;
  for (size_t i = 0; i < c.Markup.size(); ++i)
    c.Markup[i] = static_cast<char16_t>(static_cast<unsigned char>(p[2 * i]) |
                                        (static_cast<unsigned char>(p[2 * i + 1]) << 8));
  // The caller's content is assigned only here, so every refusal leaves it as it was.
  out = std::move(c);
  return TBubbleDecode::Ok;
}
