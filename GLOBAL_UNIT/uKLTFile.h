// File and stream helpers of the foundation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FileTime.h"
#include "Stream.h"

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
// error a reader raises is EReadError (platform/Stream.h) from StreamReadStr for a count
// above 65535 or below 0; the writer refuses to write such a text (EWriteError).
// =======================================================================================

// Flags of StreamWriteStr.
inline constexpr uint8_t kStrNoCount = 1;  // no Int32 count in front
inline constexpr uint8_t kStrNoNul = 2;    // no NUL behind; the count is the length
// The longest text StreamReadStr accepts has kMaxStreamStr - 1 bytes.
inline constexpr int32_t kMaxStreamStr = 65535;

void StreamWriteInt(TStream& s, int32_t value);
void StreamWriteDWord(TStream& s, uint32_t value);
void StreamWriteInt64(TStream& s, int64_t value);
// A counted text (without kStrNoCount) of more than kMaxStreamStr - 1 bytes, which
// StreamReadStr would refuse, raises EWriteError ("Stream write fault, string is longer
// than 65534") and writes nothing.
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
// Files and folders
//
// Paths use "/"; the "Backslash" routines keep their names. Listings are sorted, since
// callers keep positions in them.
// =======================================================================================

// Attribute bits of a listed entry, mapped from stat: read-only when it has no write
// permission at all or we may not write it, hidden for a name that starts with ".", system for what is neither a file nor a
// folder (devices, pipes, sockets, dangling links), directory, and archive for every
// regular file. Volume labels do not exist here.
inline constexpr int faReadOnly = 0x01, faHidden = 0x02, faSysFile = 0x04, faVolumeID = 0x08,
                     faDirectory = 0x10, faArchive = 0x20, faAnyFile = 0x3F;

struct TFileEntry {
  std::string Name;  // without folder
  int64_t Size = 0;  // 0 for all but regular files
  int Attr = 0;
  uint32_t DosTime = 0;  // last write, local time, DOS date in the high word; 0 outside 1980..2107
  FILETIME LastWrite{}, Creation{}, LastAccess{};  // UTC; creation is the last write where unknown
};

// Whether Name matches the wildcard Mask ("*" any run, "?" one character), ignoring
// case. As on the system this program comes from, "*.*" and "x.*" match names without
// a dot too.
bool MatchesMask(std::string_view name, std::string_view mask);
// The entries of the folder of Mask whose names match its last part, by the search
// rules: hidden, system and directory entries only when Attr holds their bit ("." and
// ".." too). Sorted by name ignoring case. Empty when the folder cannot be read.
std::vector<TFileEntry> FindFiles(std::string_view mask, int attr);

// List gets one line per entry of FindFiles(Mask, Attr) whose attribute bits all lie in
// Attr (and, with a non-empty Ext, whose extension equals Ext ignoring case), built
// from the Fields bits: 0 the name (in double quotes when it holds a blank), then each
// with ";" in front: 1 the size, 2 the attributes, 3 the DOS date-time, 4 last write,
// 5 creation, 6 last access (date-time numbers with two decimals, "." as decimal mark
// with PointDecimal, else the locale's).
void ListFiles(std::string_view mask, int attr, std::vector<std::string>& list, bool pointDecimal, uint8_t fields,
               std::string_view ext);

// Files named Name (ignoring case, no wildcards) in Dir, added to List (not cleared):
// Flags bit 0 searches sub-folders too, depth first; bit 1 stops at the first hit; bit
// 2 adds the full path instead of the bare name. True when anything was found. A
// folder reached twice (through links) is searched once.
bool FindFilesRecursive(std::string_view name, std::string_view dir, int flags, std::vector<std::string>& list);

// Whether the file that ExpandEnvVars(Name, recursive) names exists.
bool FileExistsExpanded(std::string_view name);
// Dir + "/" + Prefix + n + Suffix for the first n from 1 whose file does not exist. The
// file is not created; the name is not expanded.
std::string UniqueFileName(std::string_view dir, std::string_view prefix, std::string_view suffix);
// A new, empty file "~n" + Ext in the user's private temporary folder, created
// exclusively with mode 0600, so that what is written into it and run or loaded later
// cannot be swapped by anyone else. Empty when no such file could be created.
std::string TempFileName(std::string_view ext);

std::string IncludeTrailingBackslash(std::string_view s);  // one "/" at the end
std::string ExcludeTrailingBackslash(std::string_view s);  // without the "/" at the end; "/" stays
// When the file Path was last written, in local time to the minute ("2024-03-05 08:15");
// empty when that cannot be told.
std::string FileTimeText(std::string_view path);
// Calendar date and time of a FILETIME in whole seconds, no time zone applied; 0 when
// it has no calendar date.
TDateTime FileTimeToDateTime(const FILETIME& ft);

// =======================================================================================
