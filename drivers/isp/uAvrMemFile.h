// Memory images: TuCStream keeps one in memory; TuCBinFile fills it from or writes it
// to a raw image file (".ucm", the bytes and nothing else), TuCHexFile an Intel HEX
// file (".hex").
//
// HEX reading: data records (type 0) at the extended address of the last type 02
// (segment x 16) or 04 (upper 16 bits) record; type 01 ends the file, other types are
// skipped. Results: 0; HEX_E_NOCOLON, HEX_E_LENGTH (short, over 521 characters, or not
// the length its count gives), HEX_E_CHECKSUM (also for a non-hex digit); E_UNEXPECTED
// for a file that does not open or is no regular file, a stream that ends before the end
// record, or data past kMaxImageSize. A last line without a line end is a line. An image
// read up to a faulty record keeps what was read.
//
// HEX writing: 16-byte data records from 0, CR LF line ends, upper-case digits, a 04
// record before the first record of every 64 KB after the first, then the end record.
// An empty image gives one data record with count 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ComBase.h"
#include "uAvrMemFile_TLB.h"

class TuCStream : public TComObject<IuCMemStream> {
 public:
  TuCStream() = default;

  void Rewind() override;
  HRESULT Seek(int32_t Offset, int32_t Origin, int32_t* NewPos) override;
  HRESULT GetPosition(int32_t* Pos) override;
  HRESULT GetSize(int32_t* Size) override;
  HRESULT ReadByte(uint8_t* B) override;
  HRESULT ReadWord(uint16_t* W) override;
  HRESULT WriteByte(const uint8_t* B) override;
  HRESULT WriteWord(const uint16_t* W) override;
  HRESULT CopyTo(IuCMemStream* Dest) override;

  const std::vector<uint8_t>& Bytes() const { return FMemory; }

 protected:
  ~TuCStream() override = default;
  // Count bytes at byte position Pos, the gap before it filled with $FF; false when the
  // image would pass kMaxImageSize. The position moves behind them.
  bool WriteAt(int64_t Pos, const uint8_t* Data, size_t Count);
  void Replace(std::vector<uint8_t> Bytes);

  std::vector<uint8_t> FMemory;
  int64_t FPosition = 0;
};

// The file interface on top of the image; the two formats differ in the four operations.
class TuCMemFileBase : public TuCStream, public IuCMemFile {
 public:
  HRESULT QueryInterface(const GUID& riid, void** ppv) override { return TuCStream::QueryInterface(riid, ppv); }
  uint32_t AddRef() override { return TuCStream::AddRef(); }
  uint32_t Release() override { return TuCStream::Release(); }

 protected:
  void* QueryOther(const GUID& riid) override;
};

class TuCBinFile : public TuCMemFileBase {
 public:
  HRESULT LoadFromFile(const char16_t* FileName) override;
  HRESULT LoadFromStream(TStream* Stream) override;
  HRESULT SaveToFile(const char16_t* FileName) override;
  HRESULT SaveToStream(TStream* Stream) override;
};

class TuCHexFile : public TuCMemFileBase {
 public:
  HRESULT LoadFromFile(const char16_t* FileName) override;
  HRESULT LoadFromStream(TStream* Stream) override;
  HRESULT SaveToFile(const char16_t* FileName) override;
  HRESULT SaveToStream(TStream* Stream) override;
};

// An empty image of either format; the image itself is reached by asking the file
// interface for IuCMemStream. E_POINTER for a null File.
HRESULT NewBinFile(IuCMemFile** File);
HRESULT NewHexFile(IuCMemFile** File);
