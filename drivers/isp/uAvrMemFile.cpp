/*
 * Keeps a microcontroller memory image as a byte vector with a current position, read and written
 * a byte or a little-endian word at a time. Writes past the end grow the image, filling gaps with
 * 0xFF. Two front ends move the image to and from files and streams: a raw binary form, and Intel
 * HEX, whose records are parsed line by line and placed through WriteAt at their absolute
 * addresses. Every load goes through Replace, which resets the position to 0. File and stream work
 * runs inside Guarded so that exceptions come back as HRESULTs.
 */
#include "uAvrMemFile.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "FileUtil.h"
#include "HexDigit.h"
#include "WideString.h"

namespace {

std::string PathOf(const char16_t* FileName) {
  // A null name gives an empty path.
  if (!FileName) return {};
  return Utf16ToUtf8(std::u16string_view(FileName, std::char_traits<char16_t>::length(FileName)));
}

// The longest record: colon, count, address, type, 255 data bytes and the checksum.
constexpr size_t kMaxHexLine = 1 + 2 * (1 + 2 + 1 + 255 + 1);
static_assert(kMaxHexLine == 521);

// Lines of a stream, read in blocks. CR is dropped, LF ends a line; the last line needs
// no LF.
class TLineReader {
 public:
  // 64 KiB read buffer, refilled whenever it is used up.
  explicit TLineReader(TStream& S) : m_s(S), m_buf(65536) {}

  enum Result { Line, End, TooLong };

  // A line may span several buffer refills. A negative Read result counts as end of data. End is
  // returned only when the call read nothing. A last line without LF still comes back as Line, and
  // a lone LF gives an empty Line.
  Result Next(std::string& LineText) {
    LineText.clear();
    bool any = false;
    for (;;) {
      if (m_pos == m_len) {
        m_len = static_cast<size_t>(std::max<int64_t>(0, m_s.Read(m_buf.data(), static_cast<int64_t>(m_buf.size()))));
        m_pos = 0;
        if (m_len == 0) return any ? Line : End;
      }
      const char* start = m_buf.data() + m_pos;
      const void* lf = std::memchr(start, '\n', m_len - m_pos);
      const size_t n = lf ? static_cast<size_t>(static_cast<const char*>(lf) - start) : m_len - m_pos;
      for (size_t i = 0; i < n; ++i)
        if (start[i] != '\r') LineText.push_back(start[i]);
      any = true;
      m_pos += n + (lf ? 1 : 0);
      // Checked after each block, so an over-long line is rejected without buffering all of it.
      if (LineText.size() > kMaxHexLine) return TooLong;
      if (lf) return Line;
    }
  }

 private:
  TStream& m_s;
  std::vector<char> m_buf;  // not on the stack: the caller's thread may have little
  size_t m_pos = 0, m_len = 0;
};

char HexUpper(unsigned v) { return "0123456789ABCDEF"[v & 15]; }

void PutByte(std::string& Out, unsigned B) {
  Out.push_back(HexUpper(B >> 4));
  Out.push_back(HexUpper(B));
}

// One record: count, 16-bit address, type, data, checksum, CR LF.
void PutRecord(std::string& Out, uint32_t Address, uint8_t Type, const uint8_t* Data, size_t Count) {
  // The checksum is the two's complement of the low byte of the sum of all record bytes. For the
  // end record (count 0, address 0, type 1) the sum is 1, so the line is ":00000001FF".
  unsigned sum = static_cast<unsigned>(Count) + ((Address >> 8) & 0xFF) + (Address & 0xFF) + Type;
  Out.push_back(':');
  PutByte(Out, static_cast<unsigned>(Count));
  PutByte(Out, (Address >> 8) & 0xFF);
  PutByte(Out, Address & 0xFF);
  PutByte(Out, Type);
  for (size_t i = 0; i < Count; ++i) {
    PutByte(Out, Data[i]);
    sum += Data[i];
  }
  PutByte(Out, (256 - (sum & 0xFF)) & 0xFF);
  Out += "\r\n";
}

// Writes in pieces of at most 1 MiB. A write that returns zero or less stops with false, possibly
// after part of the data has gone out.
bool WriteAllTo(TStream& S, std::string_view Bytes) {
  while (!Bytes.empty()) {
    const int64_t n = S.Write(Bytes.data(), static_cast<int64_t>(std::min<size_t>(Bytes.size(), 1 << 20)));
    if (n <= 0) return false;
    Bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Every stream failure of the file operations is the caller's E_UNEXPECTED.
template <class F>
HRESULT Guarded(F&& Body) {
  // Out-of-memory becomes E_OUTOFMEMORY; every other exception becomes E_UNEXPECTED.
  try {
    return Body();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The image

void TuCStream::Rewind() { FPosition = 0; }

// Origin 0, 1 and 2 count from the start, the current position and the end. For a 10-byte image,
// Seek(-3, 2) moves to 7. The target may lie past the end, but it must be between 0 and INT32_MAX.
HRESULT TuCStream::Seek(int32_t Offset, int32_t Origin, int32_t* NewPos) {
  int64_t base;
  switch (Origin) {
    case 0: base = 0; break;
    case 1: base = FPosition; break;
    case 2: base = static_cast<int64_t>(FMemory.size()); break;
    default: return E_FAIL;
  }
  const int64_t target = base + Offset;
  if (target < 0 || target > INT32_MAX) return E_FAIL;
  FPosition = target;
  if (NewPos) *NewPos = static_cast<int32_t>(target);
  return S_OK;
}

HRESULT TuCStream::GetPosition(int32_t* Pos) {
  if (!Pos) return E_INVALIDARG;
  *Pos = static_cast<int32_t>(FPosition);
  return S_OK;
}

HRESULT TuCStream::GetSize(int32_t* Size) {
  if (!Size) return E_INVALIDARG;
  *Size = static_cast<int32_t>(FMemory.size());
  return S_OK;
}

HRESULT TuCStream::ReadByte(uint8_t* B) {
  if (!B) return E_INVALIDARG;
  // At or past the end, S_FALSE is returned and the position does not move.
  if (FPosition >= static_cast<int64_t>(FMemory.size())) return S_FALSE;
  *B = FMemory[static_cast<size_t>(FPosition++)];
  return S_OK;
}

HRESULT TuCStream::ReadWord(uint16_t* W) {
  if (!W) return E_INVALIDARG;
  const int64_t size = static_cast<int64_t>(FMemory.size());
  // With fewer than two bytes left, the position is moved to the end, which consumes an odd
  // trailing byte, and S_FALSE is returned.
  if (FPosition + 2 > size) {
    FPosition = std::max(FPosition, size);
    return S_FALSE;
  }
  const size_t p = static_cast<size_t>(FPosition);
  *W = static_cast<uint16_t>(FMemory[p] | (FMemory[p + 1] << 8));
  FPosition += 2;
  return S_OK;
}

bool TuCStream::WriteAt(int64_t Pos, const uint8_t* Data, size_t Count) {
  // Writes reaching past kMaxImageSize are refused without change.
  if (Pos < 0 || Pos + static_cast<int64_t>(Count) > kMaxImageSize) return false;
  const size_t end = static_cast<size_t>(Pos) + Count;
  // Growth fills with 0xFF, so writing at 10 into a 4-byte image leaves bytes 4 to 9 as 0xFF. The
  // position then points just past the written bytes.
  if (end > FMemory.size()) FMemory.resize(end, 0xFF);
  if (Count) std::memcpy(FMemory.data() + Pos, Data, Count);
  FPosition = static_cast<int64_t>(end);
  return true;
}

void TuCStream::Replace(std::vector<uint8_t> Bytes) {
  FMemory = std::move(Bytes);
  FPosition = 0;
}

HRESULT TuCStream::WriteByte(const uint8_t* B) {
  if (!B) return E_INVALIDARG;
  // Hitting the size limit gives S_FALSE rather than an error code.
  return Guarded([&] { return WriteAt(FPosition, B, 1) ? S_OK : S_FALSE; });
}

HRESULT TuCStream::WriteWord(const uint16_t* W) {
  if (!W) return E_INVALIDARG;
  const uint8_t b[2] = {static_cast<uint8_t>(*W & 0xFF), static_cast<uint8_t>(*W >> 8)};
  return Guarded([&] { return WriteAt(FPosition, b, 2) ? S_OK : S_FALSE; });
}

HRESULT TuCStream::CopyTo(IuCMemStream* Dest) {
  if (!Dest) return E_INVALIDARG;
  // A copy, in case Dest is this image itself.
  return Guarded([&] {
    const std::vector<uint8_t> bytes = FMemory;
    for (uint8_t b : bytes) Dest->WriteByte(&b);
    return S_OK;
  });
}

// Answers only for IuCMemFile; any other id gives null.
void* TuCMemFileBase::QueryOther(const GUID& riid) {
  return riid == IuCMemFile::iid ? static_cast<IuCMemFile*>(this) : nullptr;
}

// ---------------------------------------------------------------------------------------
// Raw image file

HRESULT TuCBinFile::LoadFromFile(const char16_t* FileName) {
  return Guarded([&] {
    std::string bytes;
    // On a read failure Replace is not called, so the previous image stays.
    if (!ReadRegularFile(PathOf(FileName), kMaxImageSize, bytes)) return E_UNEXPECTED;
    Replace(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    return S_OK;
  });
}

HRESULT TuCBinFile::LoadFromStream(TStream* Stream) {
  if (!Stream) return E_INVALIDARG;
  return Guarded([&] {
    // The whole stream is read from its start, whatever its current position.
    Stream->Seek(0, TSeekOrigin::soBeginning);
    std::vector<uint8_t> bytes, buf(65536);
    for (;;) {
      const int64_t n = Stream->Read(buf.data(), static_cast<int64_t>(buf.size()));
      if (n <= 0) break;
      // A stream larger than kMaxImageSize fails before Replace, leaving the image unchanged.
      if (static_cast<int64_t>(bytes.size()) + n > kMaxImageSize) return E_UNEXPECTED;
      bytes.insert(bytes.end(), buf.begin(), buf.begin() + n);
    }
    Replace(std::move(bytes));
    return S_OK;
  });
}

HRESULT TuCBinFile::SaveToFile(const char16_t* FileName) {
  return Guarded([&] {
    const std::string_view bytes(reinterpret_cast<const char*>(FMemory.data()), FMemory.size());
    // Writes the raw bytes through WriteFileAtomic.
    return WriteFileAtomic(PathOf(FileName), bytes) ? S_OK : E_UNEXPECTED;
  });
}

HRESULT TuCBinFile::SaveToStream(TStream* Stream) {
  if (!Stream) return E_INVALIDARG;
  return Guarded([&] {
    const std::string_view bytes(reinterpret_cast<const char*>(FMemory.data()), FMemory.size());
    return WriteAllTo(*Stream, bytes) ? S_OK : E_UNEXPECTED;
  });
}

// ---------------------------------------------------------------------------------------
// Intel HEX file

HRESULT TuCHexFile::LoadFromFile(const char16_t* FileName) {
  return Guarded([&] {
    // Opens the file and hands the stream to LoadFromStream, so files and streams share one
    // parser.
    const int fd = OpenRegularFile(PathOf(FileName));
    if (fd < 0) return E_UNEXPECTED;
    TFileStream file(fd, true);
    return LoadFromStream(&file);
  });
}

HRESULT TuCHexFile::LoadFromStream(TStream* Stream) {
  if (!Stream) return E_INVALIDARG;
  return Guarded([&] {
    // The image is cleared first, so a failure partway keeps the records placed before it.
    Replace({});
    Stream->Seek(0, TSeekOrigin::soBeginning);
    TLineReader reader(*Stream);
    std::string line;
    uint8_t data[255];
    int64_t base = 0;
    for (;;) {
      const TLineReader::Result r = reader.Next(line);
      // Data that ends without a type 1 record fails with E_UNEXPECTED.
      if (r == TLineReader::End) return E_UNEXPECTED;
      if (r == TLineReader::TooLong) return HEX_E_LENGTH;
      if (line.empty() || line[0] != ':') return HEX_E_NOCOLON;
      // Colon, count, address and type need at least nine characters.
      if (line.size() < 9) return HEX_E_LENGTH;
      const char* l = line.data();
      const int count = HexPair(l + 1), hi = HexPair(l + 3), lo = HexPair(l + 5), type = HexPair(l + 7);
      // HexPair gives a negative value for characters that are not hex digits.
      if (count < 0 || hi < 0 || lo < 0 || type < 0) return HEX_E_CHECKSUM;
      if (type == 1) return S_OK;
      const bool extended = type == 2 || type == 4;
      // Record types other than 0, 1, 2 and 4 are skipped before any length or checksum check.
      if (type != 0 && !extended) continue;
      // Colon, eight header digits and two checksum digits add 11 to the data's 2 * count.
      if (line.size() != static_cast<size_t>(2 * count + 11) || (extended && count != 2)) return HEX_E_LENGTH;
      unsigned sum = static_cast<unsigned>(count + hi + lo + type);
      for (int i = 0; i < count; ++i) {
        const int b = HexPair(l + 9 + 2 * i);
        if (b < 0) return HEX_E_CHECKSUM;
        data[i] = static_cast<uint8_t>(b);
        sum += static_cast<unsigned>(b);
      }
      const int check = HexPair(l + 9 + 2 * count);
      if (check < 0 || static_cast<unsigned>(check) != ((256 - (sum & 0xFF)) & 0xFF)) return HEX_E_CHECKSUM;
      if (type == 2) {
        // A type 2 segment is multiplied by 16 and a type 4 value by 65536. With type 4 data 00
        // 01, a data record at 0x0010 lands at 0x10010.
        base = static_cast<int64_t>(data[0] * 256 + data[1]) * 16;
      } else if (type == 4) {
        base = static_cast<int64_t>(data[0] * 256 + data[1]) * 65536;
      } else if (!WriteAt(base + hi * 256 + lo, data, static_cast<size_t>(count))) {
        return E_UNEXPECTED;
      }
    }
  });
}

HRESULT TuCHexFile::SaveToFile(const char16_t* FileName) {
  return Guarded([&] {
    TMemoryStream text;
    const HRESULT hr = SaveToStream(&text);
    // Any HRESULT other than S_OK is passed on without touching the file.
    if (hr != S_OK) return hr;
    const std::string_view bytes(reinterpret_cast<const char*>(text.Data().data()), text.Data().size());
    // The whole HEX text is built in memory first and then written in one atomic step.
    return WriteFileAtomic(PathOf(FileName), bytes) ? S_OK : E_UNEXPECTED;
  });
}

HRESULT TuCHexFile::SaveToStream(TStream* Stream) {
  if (!Stream) return E_INVALIDARG;
  return Guarded([&] {
    const size_t size = FMemory.size();
    std::string out;
    // Reserves roughly 45 characters per 16-byte record plus 17 per type 4 record.
    out.reserve((size / 16 + 2) * 45 + size / 65536 * 17);
    size_t pos = 0;
    do {
      // Each 64 KiB boundary after the first gets a type 4 record holding bits 31 to 16 of the
      // address. The first block needs none because the loader's base starts at 0.
      if (pos > 0 && pos % 65536 == 0) {
        const uint8_t upper[2] = {static_cast<uint8_t>(pos >> 24), static_cast<uint8_t>(pos >> 16)};
        PutRecord(out, 0, 4, upper, 2);
      }
      const size_t n = std::min<size_t>(16, size - pos);
      // PutRecord keeps only the low 16 bits of the address, which is why the type 4 records are
      // needed.
      PutRecord(out, static_cast<uint32_t>(pos), 0, FMemory.data() + pos, n);
      pos += n;
      // A short record ends the data. An empty image still writes one zero-length data record,
      // ":0000000000", before the end record.
      if (n < 16) break;
    } while (pos < size);
    PutRecord(out, 0, 1, nullptr, 0);
    return WriteAllTo(*Stream, out) ? S_OK : E_UNEXPECTED;
  });
}

// ---------------------------------------------------------------------------------------

namespace {
// The output is nulled first and the new object is handed out holding the single reference taken
// here. Only allocation failure is caught.
template <class T>
HRESULT NewFile(IuCMemFile** File) {
  if (!File) return E_POINTER;
  *File = nullptr;
  try {
    IuCMemFile* f = new T();
    f->AddRef();
    *File = f;
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}
}  // namespace

// Both factories return an empty image.
HRESULT NewBinFile(IuCMemFile** File) { return NewFile<TuCBinFile>(File); }
HRESULT NewHexFile(IuCMemFile** File) { return NewFile<TuCHexFile>(File); }
