#include "uKLTFile.h"

#include <algorithm>
#include <cstring>

#include "uKLTString.h"

// =======================================================================================
// Typed stream routines

namespace {

template <class T>
void WriteLE(TStream& s, T value) {
  using U = std::make_unsigned_t<T>;
  uint8_t b[sizeof(T)];
  U v = static_cast<U>(value);
  for (size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  s.WriteBuffer(b, sizeof b);
}

template <class T>
int ReadLE(TStream& s, T& value) {
  using U = std::make_unsigned_t<T>;
  uint8_t b[sizeof(T)];
  const int n = static_cast<int>(s.Read(b, sizeof b));
  U v = 0;
  if (n == static_cast<int>(sizeof b))
    for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<U>(static_cast<U>(b[i]) << (8 * i));
  value = static_cast<T>(v);
  return n;
}

int32_t CountOf(size_t n) {
  if (n > static_cast<size_t>(INT32_MAX)) throw EWriteError("Stream write error, text too long");
  return static_cast<int32_t>(n);
}

}  // namespace

void StreamWriteInt(TStream& s, int32_t value) { WriteLE(s, value); }
void StreamWriteDWord(TStream& s, uint32_t value) { WriteLE(s, value); }
void StreamWriteInt64(TStream& s, int64_t value) { WriteLE(s, value); }

void StreamWriteStr(TStream& s, std::string_view text, uint8_t flags) {
  const bool nul = (flags & kStrNoNul) == 0;
  if ((flags & kStrNoCount) == 0) StreamWriteInt(s, CountOf(text.size() + (nul ? 1 : 0)));
  s.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  if (nul) s.WriteBuffer("", 1);
}

void StreamWritePChar(TStream& s, const char* p) {
  if (!p) {
    StreamWriteDWord(s, 0);
    return;
  }
  const size_t n = std::strlen(p);
  StreamWriteDWord(s, static_cast<uint32_t>(CountOf(n + 1)));
  s.WriteBuffer(p, static_cast<int64_t>(n + 1));
}

void StreamWriteWStr(TStream& s, std::u16string_view w) {
  StreamWriteInt(s, CountOf(w.size() * 2));
  std::string bytes(w.size() * 2, '\0');
  for (size_t i = 0; i < w.size(); ++i) {
    bytes[2 * i] = static_cast<char>(w[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<char>(w[i] >> 8);
  }
  s.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

bool StreamReadInt(TStream& s, int32_t& value) { return ReadLE(s, value) == 4; }
int StreamReadDWord(TStream& s, uint32_t& value) { return ReadLE(s, value); }
int StreamReadInt64(TStream& s, int64_t& value) { return ReadLE(s, value); }

bool StreamReadBytes(TStream& s, int64_t count, std::string& out) {
  out.clear();
  if (count <= 0) return count == 0;
  constexpr int64_t kChunk = 1 << 16;
  const int64_t remaining = s.Remaining();
  if (remaining >= 0 && remaining < count) {
    // Consume what there is, as a plain short read would.
    s.Seek(remaining, TSeekOrigin::soCurrent);
    return false;
  }
  while (static_cast<int64_t>(out.size()) < count) {
    const int64_t want = std::min(kChunk, count - static_cast<int64_t>(out.size()));
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(want));
    const int64_t n = s.Read(out.data() + at, want);
    out.resize(at + static_cast<size_t>(std::max<int64_t>(n, 0)));
    if (n < want) {
      out.clear();
      return false;
    }
  }
  return true;
}

void StreamReadStr(TStream& s, std::string& text, int len) {
  text.clear();
  int64_t count = 0;
  if (len > 0) {
    count = static_cast<int64_t>(len) + 1;
  } else {
    int32_t c = 0;
    if (!StreamReadInt(s, c)) return;
    if (c < 0) throw EReadError(FormatEx("Stream read fault, string length %d is negative", c));
    count = c;
  }
  if (count > kMaxStreamStr) throw EReadError(FormatEx("Stream read fault, string is longer than %d", kMaxStreamStr));
  if (count == 0) return;
  std::string bytes;
  if (!StreamReadBytes(s, count, bytes)) return;
  bytes.pop_back();
  text = std::move(bytes);
}

void StreamReadWStr(TStream& s, std::u16string& w) {
  w.clear();
  int32_t n = 0;
  if (!StreamReadInt(s, n) || n <= 0) return;
  std::string bytes;
  if (!StreamReadBytes(s, n, bytes)) return;
  w.resize(bytes.size() / 2);
  for (size_t i = 0; i < w.size(); ++i)
    w[i] = static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
}

// =======================================================================================
