// File and stream helpers of the foundation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "TStream.h"

// =======================================================================================
// Typed stream routines
//
// Little-endian values at the current position of a stream; the routines neither open,
// close nor seek. Layouts:
//   Int32 / Int64      4 / 8 bytes
//   counted text       Int32 count = length + 1, the bytes, one NUL
//   C-style text       Int32 count = length + 1, the bytes, one NUL; null: the count 0
//   wide text          Int32 byte count = 2 x UTF-16 units, the units, no terminator
//
// Readers take outside files. Short reads never raise (the result says so); a count
// beyond what the stream holds is a short read and allocates nothing for it. The one
// error a reader raises is EReadError (platform/TStream.h) from StreamReadStr for a count
// above 65535 or below 0.
// =======================================================================================

// Flags of StreamWriteStr.
inline constexpr uint8_t kStrNoCount = 1;  // no Int32 count in front
inline constexpr uint8_t kStrNoNul = 2;    // no NUL behind; the count is the length
// The longest text StreamReadStr accepts has kMaxStreamStr - 1 bytes.
inline constexpr int32_t kMaxStreamStr = 65535;

void StreamWriteInt(TStream& s, int32_t value);
void StreamWriteDWord(TStream& s, uint32_t value);
void StreamWriteInt64(TStream& s, int64_t value);
void StreamWriteStr(TStream& s, std::string_view text, uint8_t flags = 0);
void StreamWritePChar(TStream& s, const char* p);  // null: the count 0 alone
void StreamWriteWStr(TStream& s, std::u16string_view w);

// True when all 4 bytes came (Value is 0 otherwise).
bool StreamReadInt(TStream& s, int32_t& value);
// The number of bytes read; Value is 0 unless all came.
int StreamReadDWord(TStream& s, uint32_t& value);
int StreamReadInt64(TStream& s, int64_t& value);
// A counted text; with Len > 0 a text of Len bytes and a NUL without a count. A short
// stream gives the empty text. A count above 65535 or below 0 raises EReadError
// ("Stream read fault, string is longer than 65535"); the position is then right behind
// the count.
void StreamReadStr(TStream& s, std::string& text, int len = 0);
// A wide text. A negative count, or fewer bytes than counted, give the empty text; an
// odd count drops its last byte.
void StreamReadWStr(TStream& s, std::u16string& w);

// Count bytes into Out; false (and Out empty) when fewer came. Reads in chunks, so a
// huge count on a short stream costs no more memory than the stream holds.
bool StreamReadBytes(TStream& s, int64_t count, std::string& out);

// =======================================================================================
