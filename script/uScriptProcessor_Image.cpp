/*
 * Writes and reads a compiled script image: a "VMPS" header with the image version and a notice
 * text, then a zlib-deflated body that holds "VM01", the global variable block, the library
 * records and the function records. WriteImage streams the body through TDeflateSink, so it is
 * compressed chunk by chunk, and writes the header afterwards. ReadImage clears the model, checks
 * the header, and collects at most kVMMaxImageBody packed bytes. It then inflates them and parses
 * the body through TBodyReader, which bounds every read by the bytes left. Counts are weighed
 * against minimum record sizes before any loop runs, and instruction operands are checked only
 * once the whole body is read; any failure clears the model again.
 */
#include "uScriptProcessor.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "uKLTFile.h"
#include "uScriptProcessor_Internal.h"
#include "uZInflate.h"

// The compiled image: each record's writer beside its reader, in the order the image
// holds them (the variable block, the library, the function), then the image around
// them.

namespace {

// Written after the image version as a C-style text; ReadImage checks only its length and closing
// NUL, not what it says.
const char* const kNotice = "TarvoFlash compiled script image";

// Reads the inflated body; every read is checked against what is left.
class TBodyReader {
 public:
  // The text's bytes are copied into a vector the memory stream owns, and the source is emptied
  // and released at once, so the inflated body is held twice only during the copy.
  explicit TBodyReader(std::string&& bytes) : m_s(std::vector<uint8_t>(bytes.begin(), bytes.end())) {
    bytes.clear();
    bytes.shrink_to_fit();
  }
  // Every read below compares its request with this first, so a short body makes the read return
  // false instead of reading part of a value.
  size_t Left() { return static_cast<size_t>(m_s.Size() - m_s.Position()); }
  bool Int(int32_t& v) { return Raw(&v, 4); }
  bool Int64(int64_t& v) { return Raw(&v, 8); }
  bool Raw(void* p, size_t n) {
    if (Left() < n) return false;
    m_s.ReadBuffer(p, static_cast<int64_t>(n));
    return true;
  }
  // The check is done on the unsigned size, so a size larger than any body fails here before the
  // signed cast in Seek.
  bool Skip(uint64_t n) {
    if (Left() < n) return false;
    m_s.Seek(static_cast<int64_t>(n), TSeekOrigin::soCurrent);
    return true;
  }
  // A C-style text: count = length + 1, the bytes, a NUL.
  bool PChar(std::string& s) {
    int32_t n = 0;
    // The count includes the NUL, so it must be at least 1. Example: "abc" is stored as count 4
    // plus four bytes; the last must be NUL and is dropped, and an inner NUL is refused.
    if (!Int(n) || n < 1 || static_cast<size_t>(n) > Left()) return false;
    s.resize(static_cast<size_t>(n));
    Raw(s.data(), s.size());
    if (s.back() != '\0') return false;
    s.pop_back();
    return s.find('\0') == std::string::npos;
  }
  // Reads the variant straight from the memory stream, so its bounds come from
  // ReadVariantFromStream's own checks rather than from Left.
  bool Value(Variant& v) { return ReadVariantFromStream(m_s, v); }

 private:
  TMemoryStream m_s;
};

// Smallest records, for counts against the bytes left.
constexpr size_t kMinVariable = 5 + 4 + 4 + 9;
// A library record with an empty name: version 8, text count 4 plus NUL 1, kind 4, embedded size
// 8. ReadImage allows at most Left / 25 records, so a huge count fails before any loop.
constexpr size_t kMinLibrary = 8 + 5 + 4 + 8;
constexpr size_t kMinFunction = 8 + 5 + 4 + 4 + 5;
// Twelve bytes of opcode, operand and line, plus the smallest constant record.
constexpr size_t kMinInstruction = 12 + 9;

// The body is deflated as it is written, a chunk at a time, so that it is never held
// whole. Given the same bytes, deflate's output does not depend on how its input is
// split while nothing is flushed: the image is what compress2 makes of the whole body.
class TDeflateSink final : public TStream {
 public:
  // If init fails, m_ok stays false, every Deflate call does nothing, and Finish returns false.
  TDeflateSink() { m_ok = deflateInit(&m_z, Z_DEFAULT_COMPRESSION) == Z_OK; }
  ~TDeflateSink() override { deflateEnd(&m_z); }
  TDeflateSink(const TDeflateSink&) = delete;
  TDeflateSink& operator=(const TDeflateSink&) = delete;

  // The sink is write-only: reads yield nothing.
  int64_t Read(void*, int64_t) override { return 0; }
  // m_written counts uncompressed bytes. Example: with m_in empty, a 150 KiB write sends two 64
  // KiB chunks from the caller's buffer straight to deflate and copies the last 22 KiB into m_in.
  // Later writes fill m_in to 64 KiB before it is deflated.
  int64_t Write(const void* buffer, int64_t count) override {
    if (count <= 0) return 0;
    auto p = static_cast<const uint8_t*>(buffer);
    size_t n = static_cast<size_t>(count);
    m_written += count;
    // The direct path runs only while m_in is empty, so buffered bytes are never overtaken.
    for (; m_used == 0 && n >= kChunk; p += kChunk, n -= kChunk) Deflate(p, kChunk, Z_NO_FLUSH);
    while (n > 0) {
      const size_t take = std::min(n, kChunk - m_used);
      std::memcpy(m_in.get() + m_used, p, take);
      m_used += take;
      p += take;
      n -= take;
      if (m_used == kChunk) {
        Deflate(m_in.get(), kChunk, Z_NO_FLUSH);
        m_used = 0;
      }
    }
    return count;
  }
  // Only a query of the current position is answered, with the uncompressed count; any real move
  // fails with -1.
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    return offset == 0 && origin == TSeekOrigin::soCurrent ? m_written : -1;
  }
  int64_t Size() override { return m_written; }

  // The whole zlib stream; false when deflate failed or ran out of memory.
  bool Finish(std::vector<uint8_t>& packed) {
    try {
      Deflate(m_in.get(), m_used, Z_FINISH);
    } catch (const std::bad_alloc&) {
      m_ok = false;
    }
    m_used = 0;
    m_out.resize(m_outUsed);
    packed = std::move(m_out);
    return m_ok;
  }

 private:
  static constexpr size_t kChunk = 64 << 10;

  // Loops until deflate has taken all input (Z_NO_FLUSH) or ended the stream (Z_FINISH). After a
  // failure, m_ok stays false and later calls return at once.
  void Deflate(const uint8_t* p, size_t n, int flush) {
    if (!m_ok) return;
    m_z.next_in = const_cast<Bytef*>(p);
    m_z.avail_in = static_cast<uInt>(n);
    for (;;) {
      // The output grows by doubling, starting at 16 KiB: 0, 16, 32, 64 KiB and so on, whenever it
      // is full.
      if (m_outUsed == m_out.size()) m_out.resize(std::max<size_t>(16 << 10, 2 * m_out.size()));
      m_z.next_out = m_out.data() + m_outUsed;
      m_z.avail_out = static_cast<uInt>(m_out.size() - m_outUsed);
      const int r = deflate(&m_z, flush);
      // Recomputed from avail_out, so the bytes deflate produced in this call are counted.
      m_outUsed = m_out.size() - m_z.avail_out;
      if (r == Z_STREAM_END) return;
      // Room left: deflate took all it was given. At the end it must have finished.
      const bool room = m_z.avail_out != 0;
      // Z_BUF_ERROR with no room is only a full output, and the loop grows it. While finishing,
      // Z_BUF_ERROR with room left means no progress could be made, which is a failure.
      if ((r != Z_OK && r != Z_BUF_ERROR) || (room && flush != Z_NO_FLUSH && r == Z_BUF_ERROR)) {
        m_ok = false;
        return;
      }
      // With no room left, deflate may still hold input or output, so the loop grows the buffer
      // and calls it again.
      if (room && flush == Z_NO_FLUSH) return;
    }
  }

  z_stream m_z{};
  bool m_ok = false;
  // Holds up to kChunk uncompressed bytes not yet given to deflate; m_used of them are filled.
  std::unique_ptr<uint8_t[]> m_in{new uint8_t[kChunk]};
  size_t m_used = 0;
  int64_t m_written = 0;
  std::vector<uint8_t> m_out;
  size_t m_outUsed = 0;
};

// Succeeds only when InflateBounded reports Ok within kVMMaxImageBody and no bytes follow the zlib
// stream.
bool Inflate(const std::string& packed, std::string& body) {
  body.clear();
  size_t trailing = 0;
  return InflateBounded(packed, kVMMaxImageBody, body, &trailing) == TInflateResult::Ok && trailing == 0;
}

}  // namespace

// =======================================================================================
// Variables

int32_t TVariables::WriteVariable(TStream& s, const TVariable& v, int32_t errorCode) {
  // The layout is name text, flags, type code, then the value, with wide text stored as 8-bit by
  // Storable. Any failure returns the caller's code, so globals and function parameters share this
  // writer with different codes.
  try {
    StreamWritePChar(s, v.Name.c_str());
    StreamWriteInt(s, v.Flags);
    StreamWriteInt(s, v.TypeCode);
    if (!StreamWriteVariant(s, Storable(v.Value))) return errorCode;
    return 0;
  } catch (const std::exception&) {
    return errorCode;
  }
}

int32_t TVariables::WriteVariables(TStream& s, int32_t errorCode) const {
  try {
    StreamWriteInt(s, ItemCount());
  } catch (const std::exception&) {
    return errorCode;
  }
  // Stops at the first failing record, leaving a partial block; WriteImage then replaces the whole
  // body.
  for (const auto& v : m_items)
    if (int32_t r = WriteVariable(s, *v, errorCode)) return r;
  return 0;
}

namespace {

// A variable block into List: the count, then each record. 0, or Code with Why saying
// what was wrong.
int32_t ReadVariables(TBodyReader& r, TVariables& list, int32_t code, const std::string& what, std::string& why) {
  int32_t count = 0;
  // Example: with 44 bytes left, at most 44 / 22 = 2 records are allowed, so a corrupt count fails
  // before anything is allocated.
  if (!r.Int(count) || count < 0 || static_cast<size_t>(count) > r.Left() / kMinVariable) {
    why = what + ": bad count " + std::to_string(count);
    return code;
  }
  for (int32_t i = 0; i < count; ++i) {
    std::string name;
    int32_t flags = 0, type = 0;
    Variant value;
    // Flags must fit the uint8_t they are stored in.
    if (!r.PChar(name) || !r.Int(flags) || !r.Int(type) || flags < 0 || flags > 255 || !r.Value(value)) {
      why = what + ": bad record " + std::to_string(i);
      return code;
    }
    TVariable* v = list.AddVariable(name, type);
    v->Flags = static_cast<uint8_t>(flags);
    v->Value = std::move(value);
  }
  return 0;
}

}  // namespace

// =======================================================================================
// Libraries

int32_t TLibraries::WriteLibrary(TStream& s, const TLibrary& lib, bool embedFiles) const {
  try {
    // Auto-detected libraries get no record, which matches the count WriteLibraries writes.
    if (lib.fLibraryType == lbtAutoDetect) return 0;
    StreamWriteInt64(s, kVMRecordVersion);
    StreamWritePChar(s, lib.Name.c_str());
    StreamWriteInt(s, lib.fLibraryType);
    // Without embedding, size 0 follows and no file bytes do, which the reader's Skip(0) accepts.
    if (!embedFiles) {
      StreamWriteInt64(s, 0);
      return 0;
    }
    // The module may stay loaded while its file is read: nothing locks it here.
    TFileStream f(lib.Path, TFileMode::fmOpenRead);
    const int64_t size = f.Size();
    // The size is written before the copy, so the record is valid only if exactly that many bytes
    // are copied.
    StreamWriteInt64(s, size);
    if (s.CopyFrom(f, 0) != size) return VM_STREAM_LIB_WRITE;
    return 0;
  } catch (const std::exception&) {
    return VM_STREAM_LIB_WRITE;
  }
}

int32_t TLibraries::WriteLibraries(TStream& s, bool embedFiles) const {
  // Uses the same filter as WriteLibrary, so the count equals the records written.
  int32_t count = 0;
  for (const auto& l : m_items)
    if (l->fLibraryType != lbtAutoDetect) ++count;
  try {
    StreamWriteInt(s, count);
  } catch (const std::exception&) {
    return VM_STREAM_LIB_WRITE;
  }
  for (const auto& l : m_items)
    if (int32_t r = WriteLibrary(s, *l, embedFiles)) return r;
  return 0;
}

namespace {

// Library record I of Libs, or null with Why saying what was wrong.
std::unique_ptr<TLibrary> ReadLibrary(TBodyReader& r, TLibraries& libs, int32_t i, std::string& why) {
  const std::string at = "library " + std::to_string(i);
  auto bad = [&](const char* what) -> std::unique_ptr<TLibrary> {
    why = at + what;
    return nullptr;
  };
  int64_t ver = 0, size = 0;
  std::string name;
  int32_t kind = 0;
  if (!r.Int64(ver) || ver != kVMRecordVersion) return bad(": record version");
  // Records are appended to Libs as they are read, so the lookup refuses a name repeated in the
  // image; names must already be lower case.
  if (!r.PChar(name) || !IsValidLibraryName(name) || name != LowerName(name) || libs.IndexOfLibrary(name, nullptr) == S_OK)
    return bad(": bad name");
  // Only lbtVpd or lbtVpm; auto-detected libraries are never written.
  if (!r.Int(kind) || (kind != lbtVpd && kind != lbtVpm)) return bad(": bad kind");
  // An embedded file is skipped: it is never written out or run from here.
  if (!r.Int64(size) || size < 0 || !r.Skip(static_cast<uint64_t>(size))) return bad(": bad embedded size");
  // Only the name and kind are restored from the record.
  auto lib = std::make_unique<TLibrary>(&libs);
  lib->Name = name;
  lib->fLibraryType = static_cast<TLibraryType>(kind);
  return lib;
}

}  // namespace

// =======================================================================================
// Functions

int32_t TFunction::WriteFunction(TStream& s) const {
  try {
    StreamWriteInt64(s, kVMRecordVersion);
    StreamWritePChar(s, Name.c_str());
    StreamWriteInt(s, Flags);
    StreamWriteInt(s, Kind);
    // An external function stores only a library name: the loaded Library's name when one is set,
    // otherwise LibraryName. An empty name gives VM_EXTLIB_NO_NAME.
    if (Kind == fkExternal) {
      std::string libName = LibraryName;
      if (Library) {
        WideString w;
        if (FAILED(Library->GetName(w.Out()))) return VM_STREAM_FUNC_WRITE;
        libName = w.Utf8();
      }
      if (libName.empty()) return VM_EXTLIB_NO_NAME;
      StreamWritePChar(s, libName.c_str());
      return 0;
    }
    StreamWriteInt(s, static_cast<int32_t>(m_code.size()));
    // Instructions whose constant is simple (most have none: Empty) are gathered and
    // written many at a time.
    constexpr size_t kRecord = 12 + kSimpleVariantRecord;
    // Room for 128 records; when the next would not fit, the buffer is written out first.
    uint8_t buf[128 * kRecord];
    size_t used = 0;
    for (const TInstruction* in : m_code) {
      if (used + kRecord > sizeof buf) {
        s.WriteBuffer(buf, static_cast<int64_t>(used));
        used = 0;
      }
      // Opcode, operand and line as three little-endian 32-bit integers.
      uint8_t* head = buf + used;
      const uint32_t fields[3] = {in->Opcode, static_cast<uint32_t>(in->Operand), static_cast<uint32_t>(in->Line)};
      for (int f = 0; f < 3; ++f)
        for (int b = 0; b < 4; ++b) head[f * 4 + b] = static_cast<uint8_t>(fields[f] >> (8 * b));
      // On success, the constant's record sits after the head and stays buffered. Otherwise the
      // buffered records plus this head (used + 12 bytes) are written, then the constant as a full
      // variant.
      if (SimpleVariantRecord(in->Constant, head + 12)) {
        used += kRecord;
        continue;
      }
      s.WriteBuffer(buf, static_cast<int64_t>(used + 12));
      used = 0;
      // Wide-text constants are stored as 8-bit text; others are stored as they are.
      if (in->Constant.VarType() == varOleStr ? !StreamWriteVariant(s, Storable(in->Constant))
                                              : !StreamWriteVariant(s, in->Constant))
        return VM_STREAM_FUNC_WRITE;
    }
    if (used) s.WriteBuffer(buf, static_cast<int64_t>(used));
    return Params.WriteVariables(s, VM_STREAM_FUNC_WRITE);
  } catch (const std::exception&) {
    return VM_STREAM_FUNC_WRITE;
  }
}

int32_t TFunctions::WriteFunctions(TStream& s) const {
  try {
    StreamWriteInt(s, Count());
  } catch (const std::exception&) {
    return VM_STREAM_FUNC_WRITE;
  }
  for (const auto& f : m_items)
    if (int32_t r = f->WriteFunction(s)) return r;
  return 0;
}

namespace {

// Function record I of Fns, or null with Why saying what was wrong.
std::unique_ptr<TFunction> ReadFunction(TBodyReader& r, TFunctions& fns, int32_t i, std::string& why) {
  const std::string at = "function " + std::to_string(i);
  auto bad = [&](const std::string& what) -> std::unique_ptr<TFunction> {
    why = at + what;
    return nullptr;
  };
  int64_t ver = 0;
  std::string name;
  int32_t flags = 0, kind = 0;
  if (!r.Int64(ver) || ver != kVMRecordVersion) return bad(": record version");
  // Names must be non-empty, lower case, and not yet defined in Fns; since records are appended as
  // read, a repeated name fails.
  if (!r.PChar(name) || name.empty() || name != LowerName(name) || !fns.IsFunctionUndefined(name))
    return bad(": bad name");
  if (!r.Int(flags) || flags < 0 || flags > 255 || !r.Int(kind) || (kind != fkScript && kind != fkExternal))
    return bad(": bad flags or kind");
  auto f = std::make_unique<TFunction>(&fns);
  f->Name = name;
  f->Flags = static_cast<uint8_t>(flags);
  f->Kind = static_cast<uint8_t>(kind);
  if (kind == fkExternal) {
    // Only the library's name is read; LibIndex is set to 0.
    if (!r.PChar(f->LibraryName) || f->LibraryName.empty()) return bad(": library name");
    f->LibIndex = 0;
    return f;
  }
  int32_t count = 0;
  if (!r.Int(count) || count < 0 || static_cast<size_t>(count) > r.Left() / kMinInstruction)
    return bad(": bad instruction count");
  for (int32_t k = 0; k < count; ++k) {
    int32_t opcode = 0, operand = 0, line = 0;
    Variant constant;
    if (!r.Int(opcode) || !r.Int(operand) || !r.Int(line) || !r.Value(constant))
      return bad(": bad instruction " + std::to_string(k));
    // Only the opcode range is checked here. Operands wait for OperandsInRange, since a call may
    // name a function read later.
    if (opcode < 0 || opcode >= kOpcodeCount)
      return bad(": opcode " + std::to_string(opcode) + " at " + std::to_string(k));
    TInstruction* in = nullptr;
    // AddInstruction hands back the new instruction through in; its operand and constant are
    // filled in afterwards.
    f->AddInstruction(static_cast<uint8_t>(opcode), line, in);
    in->Operand = operand;
    in->Constant = std::move(constant);
  }
  // Why then reads "function i parameters: ...", naming the failing part.
  if (ReadVariables(r, f->Params, VM_INVALID_FNSTREAM_VER, at + " parameters", why)) return nullptr;
  return f;
}

// Whether every operand names what exists, so that no run reaches outside its lists;
// false with Why naming the first that does not.
bool OperandsInRange(const TFunctions& fns, const TVariables& globals, std::string& why) {
  // Function references are checked against the function count, global accesses against the
  // globals, parameter accesses against this function's parameters, and jumps against this
  // function's length. Example: in ten instructions, JMP 9 passes and JMP 10 fails. Other opcodes
  // keep bound -1 and are not checked.
  for (int32_t i = 0; i < fns.Count(); ++i) {
    const TFunction* f = fns.Item(i);
    const int32_t n = static_cast<int32_t>(f->Code().size());
    for (int32_t k = 0; k < n; ++k) {
      const TInstruction* in = f->Code()[static_cast<size_t>(k)];
      int32_t bound = -1;
      switch (in->Opcode) {
        case opPUSHFNR:
        case opCALL: bound = fns.Count(); break;
        case opPUSHGV:
        case opPOPGV: bound = globals.ItemCount(); break;
        case opPUSHPV:
        case opPOPPV: bound = f->Params.ItemCount(); break;
        case opJMP:
        case opJMPM:
        case opJMPS: bound = n; break;
        default: break;
      }
      if (bound >= 0 && (in->Operand < 0 || in->Operand >= bound)) {
        why = "function " + std::to_string(i) + ": " + OpcodeName(in->Opcode) + " operand " +
              std::to_string(in->Operand) + " at " + std::to_string(k);
        return false;
      }
    }
  }
  return true;
}

}  // namespace

// =======================================================================================
// Image

int32_t TVMSandbox::WriteImage(TStream& stream, bool embedLibraries) {
  std::vector<uint8_t> packed;
  bool packedOk = false;
  int32_t code = 0;
  try {
    // The whole body is deflated into memory first, so a writer's failure is known before anything
    // reaches the stream.
    TDeflateSink body;
    body.WriteBuffer("VM01", 4);
    code = Globals.WriteVariables(body, VM_STREAM_VAR_WRITE);
    if (!code) code = Libraries.WriteLibraries(body, embedLibraries);
    if (!code) code = Functions.WriteFunctions(body);
    // Finish runs only when every writer succeeded.
    if (!code) packedOk = body.Finish(packed);
  } catch (const std::exception&) {
    code = VM_STREAM_VAR_WRITE;
  }
  // A failed writer leaves an empty body.
  try {
    // The returned code stays the writer's, though the image then carries an empty body.
    if (code) packedOk = TDeflateSink().Finish(packed);
  } catch (const std::exception&) {
    packedOk = false;
  }
  try {
    stream.WriteBuffer("VMPS", 4);
    StreamWriteInt64(stream, kVMImageVersion);
    StreamWritePChar(stream, kNotice);
    // With no body at all, only the header is written. The code is the writer's, or
    // VM_STREAM_FUNC_WRITE when every writer succeeded but deflate failed.
    if (!packedOk) return code ? code : VM_STREAM_FUNC_WRITE;
    stream.WriteBuffer(packed.data(), static_cast<int64_t>(packed.size()));
  } catch (const std::exception&) {
    return code ? code : VM_STREAM_FUNC_WRITE;
  }
  return code;
}

int32_t TVMSandbox::ReadImage(TStream& stream, std::string* detail) {
  // The model starts empty, and fail clears it again, so a partly read image never remains.
  ClearModel();
  std::string why;
  auto fail = [&](int32_t code, std::string text) {
    ClearModel();
    if (detail) *detail = std::move(text);
    return code;
  };
  char magic[4];
  if (stream.Read(magic, 4) != 4 || std::memcmp(magic, "VMPS", 4) != 0) return fail(VM_INVALID_STREAM_SIG, "no VMPS magic");
  int64_t version = 0;
  if (StreamReadInt64(stream, version) != 8 || version != kVMImageVersion)
    return fail(VM_INVALID_VMSTREAM_VER, "image version " + std::to_string(version));
  int32_t noticeLen = 0;
  // Remaining may be negative when unknown; then only noticeLen >= 1 is checked. The 4 stands for
  // the count itself.
  const int64_t left = stream.Remaining();
  if (!StreamReadInt(stream, noticeLen) || noticeLen < 1 || (left >= 0 && noticeLen > left - 4))
    return fail(VM_INVALID_STREAM_SIG, "bad notice length");
  std::string notice;
  if (!StreamReadBytes(stream, noticeLen, notice) || notice.back() != '\0') return fail(VM_INVALID_STREAM_SIG, "bad notice");
  std::string packed;
  char buf[65536];
  // Everything after the notice is the packed body; the cap is checked before each append.
  for (int64_t n; (n = stream.Read(buf, sizeof buf)) > 0;) {
    if (packed.size() + static_cast<size_t>(n) > kVMMaxImageBody) return fail(VM_INVALID_STREAM_SIG, "image too large");
    packed.append(buf, static_cast<size_t>(n));
  }
  std::string bodyBytes;
  if (!Inflate(packed, bodyBytes)) return fail(VM_INVALID_STREAM_SIG, "body is no whole zlib stream, or too large");
  TBodyReader r(std::move(bodyBytes));
  char bodyMagic[4];
  if (!r.Raw(bodyMagic, 4) || std::memcmp(bodyMagic, "VM01", 4) != 0) return fail(VM_INVALID_STREAM_SIG, "no VM01 magic");

  // Globals come first because OperandsInRange later bounds global operands by their count.
  if (int32_t c = ReadVariables(r, Globals, VM_INVALID_STREAM_SIG, "globals", why)) return fail(c, why);

  int32_t libCount = 0;
  if (!r.Int(libCount) || libCount < 0 || static_cast<size_t>(libCount) > r.Left() / kMinLibrary)
    return fail(VM_INVALID_LBSTREAM_VER, "libraries: bad count");
  for (int32_t i = 0; i < libCount; ++i) {
    std::unique_ptr<TLibrary> lib = ReadLibrary(r, Libraries, i, why);
    if (!lib) return fail(VM_INVALID_LBSTREAM_VER, why);
    Libraries.Append(std::move(lib));
  }

  int32_t fnCount = 0;
  if (!r.Int(fnCount) || fnCount < 0 || static_cast<size_t>(fnCount) > r.Left() / kMinFunction)
    return fail(VM_INVALID_FNSTREAM_VER, "functions: bad count");
  for (int32_t i = 0; i < fnCount; ++i) {
    std::unique_ptr<TFunction> f = ReadFunction(r, Functions, i, why);
    if (!f) return fail(VM_INVALID_FNSTREAM_VER, why);
    Functions.Append(std::move(f));
  }
  // A body with bytes after the last function is refused.
  if (r.Left() != 0) return fail(VM_INVALID_STREAM_SIG, std::to_string(r.Left()) + " bytes after the body");
  // Runs last, when all functions, globals and parameters are known.
  if (!OperandsInRange(Functions, Globals, why)) return fail(VM_INVALID_FNSTREAM_VER, why);
  return 0;
}
