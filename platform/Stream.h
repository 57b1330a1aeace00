// Byte streams: the abstract TStream with a memory and a file implementation.
//
// Read returns how many bytes came (0 at the end) and never raises for a short read;
// ReadBuffer and WriteBuffer raise EReadError / EWriteError when not every byte moves.
// A file that cannot be opened raises EFOpenError, an I/O failure EReadError or
// EWriteError, all of them EStreamError (a std::runtime_error).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class EStreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class EReadError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EWriteError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EFOpenError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream {
 public:
  virtual ~TStream() = default;

  virtual int64_t Read(void* buffer, int64_t count) = 0;
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  // The new position, or -1 for a stream that cannot seek (a pipe). A target before the
  // start raises EStreamError.
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
  // -1 when the stream does not know its size.
  virtual int64_t Size();
  virtual void SetSize(int64_t size);

  int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(int64_t pos) { Seek(pos, TSeekOrigin::soBeginning); }
  // Bytes between the position and the end; -1 when unknown.
  int64_t Remaining();

  void ReadBuffer(void* buffer, int64_t count);
  void WriteBuffer(const void* buffer, int64_t count);
  // Count bytes from the current position of Source; Count 0 copies all of Source from
  // its start. Returns the number copied.
  int64_t CopyFrom(TStream& source, int64_t count);
};

class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::string_view bytes) : m_data(bytes.begin(), bytes.end()) {}
  explicit TMemoryStream(std::vector<uint8_t> bytes) : m_data(std::move(bytes)) {}

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return static_cast<int64_t>(m_data.size()); }
  void SetSize(int64_t size) override;

  void Clear();
  uint8_t* Memory() { return m_data.data(); }
  const std::vector<uint8_t>& Data() const { return m_data; }
  std::string Bytes() const { return std::string(m_data.begin(), m_data.end()); }

  void LoadFromStream(TStream& source);  // all of Source from its start; position 0
  void SaveToStream(TStream& dest) const;
  void LoadFromFile(const std::string& path);
  // Written to a temporary file in the same folder and renamed over Path, so a failure
  // never leaves a truncated file.
  void SaveToFile(const std::string& path) const;

 private:
  std::vector<uint8_t> m_data;
  int64_t m_pos = 0;
};

enum class TFileMode {
  fmOpenRead,       // existing file, read only
  fmOpenWrite,      // existing file, write only
  fmOpenReadWrite,  // existing file
  fmCreate,         // created or emptied, read and write
};

class TFileStream : public TStream {
 public:
  TFileStream(const std::string& path, TFileMode mode);
  // Wraps a descriptor; closes it at the end when Owns is set.
  TFileStream(int fd, bool owns);
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;
  ~TFileStream() override;

  // Reads until Count bytes came or the end is reached; an I/O error raises EReadError.
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override;
  void SetSize(int64_t size) override;

  int Handle() const { return m_fd; }
  const std::string& FileName() const { return m_path; }

 private:
  int m_fd = -1;
  bool m_owns = true;
  std::string m_path;
};
