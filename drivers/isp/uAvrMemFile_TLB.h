// Interfaces of the memory images the ISP driver writes to and compares with a chip's
// flash: byte 0 is flash byte 0, a program word is two bytes, low byte first.
#pragma once

#include <cstdint>

#include "ComBase.h"
#include "Stream.h"

// The image in memory, byte- and word-wise from a current position.
struct IuCMemStream : IUnknown {
  static constexpr GUID iid = MakeGUID("{1691D7ED-1F14-4B09-98F2-53E5BE91D674}");
  virtual void Rewind() = 0;
  // Origin 0 from the start, 1 from the position, 2 from the end, anything else E_FAIL;
  // a target before the start is E_FAIL too and leaves the position. NewPos may be null.
  virtual HRESULT Seek(int32_t Offset, int32_t Origin, int32_t* NewPos) = 0;
  virtual HRESULT GetPosition(int32_t* Pos) = 0;  // E_INVALIDARG for null
  virtual HRESULT GetSize(int32_t* Size) = 0;
  // 0 with the byte at the position (which advances), 1 at the end.
  virtual HRESULT ReadByte(uint8_t* B) = 0;
  // Low byte first; 1 when fewer than two bytes remain, which are consumed.
  virtual HRESULT ReadWord(uint16_t* W) = 0;
  // At the position; the image grows as needed, bytes skipped over read $FF (erased
  // flash). 1 when not written (the image would outgrow its limit).
  virtual HRESULT WriteByte(const uint8_t* B) = 0;
  virtual HRESULT WriteWord(const uint16_t* W) = 0;
  // Every byte of the image, first to last, to Dest's WriteByte; the position is ignored.
  virtual HRESULT CopyTo(IuCMemStream* Dest) = 0;
};

// Filling the image from a file or stream and writing it out. Streams are read from
// their start; FileName is a zero-terminated wide text (a BSTR will do).
struct IuCMemFile : IUnknown {
  static constexpr GUID iid = MakeGUID("{96119846-3B7D-45F8-AEF9-E7077E45D741}");
  virtual HRESULT LoadFromFile(const char16_t* FileName) = 0;
  virtual HRESULT LoadFromStream(TStream* Stream) = 0;
  virtual HRESULT SaveToFile(const char16_t* FileName) = 0;
  virtual HRESULT SaveToStream(TStream* Stream) = 0;
};

inline constexpr GUID IID_IuCMemStream = IuCMemStream::iid;
inline constexpr GUID IID_IuCMemFile = IuCMemFile::iid;

// Results of the file operations besides 0, E_INVALIDARG (no stream) and E_UNEXPECTED
// (the file does not open or is no regular file, a HEX stream ends without its end
// record, or the image would pass kMaxImageSize).
inline constexpr HRESULT HEX_E_NOCOLON = 0xA001;   // a line does not start with ':'
inline constexpr HRESULT HEX_E_LENGTH = 0xA002;    // a line too short, too long or not its count
inline constexpr HRESULT HEX_E_CHECKSUM = 0xA003;  // a bad checksum or a non-hex digit

// 16 MiB: more than any AVR's flash, little enough to hold in memory.
inline constexpr int32_t kMaxImageSize = 16 * 1024 * 1024;
