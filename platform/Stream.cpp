/*
 * Implements byte streams. The base class builds Size, Remaining, the all-or-nothing buffer calls
 * and CopyFrom on the virtual Read, Write and Seek. The memory stream keeps a byte vector and its
 * own position, which may lie past the end. The file stream wraps a descriptor, retries calls
 * interrupted by EINTR and turns errno into EReadError, EWriteError or EFOpenError. The memory
 * stream's file loading goes through a file stream, and its saving through WriteFileAtomic.
 */
#include "Stream.h"

#include "FileUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

std::string Reason(int err) { return std::strerror(err); }

}  // namespace

// ---------------------------------------------------------------------------------------
// TStream

int64_t TStream::Size() {
  // Notes the position, seeks to the end to learn the size, then seeks back; an unknown position
  // gives -1.
  const int64_t pos = Seek(0, TSeekOrigin::soCurrent);
  if (pos < 0) return -1;
  const int64_t end = Seek(0, TSeekOrigin::soEnd);
  Seek(pos, TSeekOrigin::soBeginning);
  return end;
}

void TStream::SetSize(int64_t) { throw EStreamError("The stream cannot change its size"); }

int64_t TStream::Remaining() {
  const int64_t size = Size();
  // Position is asked only when the size is known; a position past the end gives 0, e.g. size 5
  // and position 7.
  const int64_t pos = size < 0 ? -1 : Position();
  if (size < 0 || pos < 0) return -1;
  return std::max<int64_t>(0, size - pos);
}

void TStream::ReadBuffer(void* buffer, int64_t count) {
  // Counts of zero or less do nothing; a short read throws.
  if (count > 0 && Read(buffer, count) != count) throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  if (count > 0 && Write(buffer, count) != count) throw EWriteError("Stream write error");
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  // Count 0 rewinds the source and copies all of it; an unknown size becomes INT64_MAX, so the
  // loop runs until Read returns 0.
  if (count == 0) {
    source.SetPosition(0);
    count = source.Size();
    if (count < 0) count = INT64_MAX;
  }
  // The buffer is at most 64 KiB, and smaller for small counts: a count of 3 gives 3 bytes.
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<int64_t>(count, 1 << 16)));
  int64_t copied = 0;
  while (copied < count) {
    const int64_t n = source.Read(buf.data(), std::min<int64_t>(count - copied, static_cast<int64_t>(buf.size())));
    // Ends at the source's end, so the result may be below count; a short write throws in
    // WriteBuffer.
    if (n <= 0) break;
    WriteBuffer(buf.data(), n);
    copied += n;
  }
  return copied;
}

// ---------------------------------------------------------------------------------------
// TMemoryStream

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
  const int64_t size = Size();
  // A position at or past the end, which Seek allows, reads nothing.
  if (count <= 0 || m_pos >= size) return 0;
  const int64_t n = std::min(count, size - m_pos);
  std::memcpy(buffer, m_data.data() + m_pos, static_cast<size_t>(n));
  m_pos += n;
  return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  const int64_t end = m_pos + count;
  // Writing beyond the end grows the vector, and resize fills any gap with zeros: size 5, position
  // 7, one byte gives size 8 with bytes 5 and 6 zero.
  if (end > Size()) m_data.resize(static_cast<size_t>(end));
  std::memcpy(m_data.data() + m_pos, buffer, static_cast<size_t>(count));
  m_pos = end;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int64_t base = origin == TSeekOrigin::soBeginning ? 0 : origin == TSeekOrigin::soCurrent ? m_pos : Size();
  const int64_t target = base + offset;
  // Only a negative target is refused; a target past the end is kept.
  if (target < 0) throw EStreamError("Invalid stream position");
  m_pos = target;
  return m_pos;
}

void TMemoryStream::SetSize(int64_t size) {
  if (size < 0) throw EStreamError("Invalid stream size");
  m_data.resize(static_cast<size_t>(size));
  // Shrinking pulls a position beyond the new size back to it: position 8 and size 2 give position
  // 2.
  m_pos = std::min(m_pos, size);
}

void TMemoryStream::Clear() {
  m_data.clear();
  m_pos = 0;
}

void TMemoryStream::LoadFromStream(TStream& source) {
  Clear();
  CopyFrom(source, 0);
  // Reset after the copy so the loaded bytes can be read from the start.
  m_pos = 0;
}

// Writes the whole vector whatever the position, and throws EWriteError on a short write.
void TMemoryStream::SaveToStream(TStream& dest) const { dest.WriteBuffer(m_data.data(), static_cast<int64_t>(m_data.size())); }

void TMemoryStream::LoadFromFile(const std::string& path) {
  TFileStream f(path, TFileMode::fmOpenRead);
  LoadFromStream(f);
}

void TMemoryStream::SaveToFile(const std::string& path) const {
  std::error_code error;
  const std::string_view bytes(reinterpret_cast<const char*>(m_data.data()), m_data.size());
  if (WriteFileAtomic(path, bytes, &error)) return;
  const int err = error.value();
  // These errors mean the file could not be created at all and raise EFOpenError; others, such as
  // ENOSPC, raise EWriteError.
  const bool cannotCreate = err == ENOENT || err == ENOTDIR || err == EACCES || err == EPERM || err == EROFS ||
                            err == EISDIR || err == ENAMETOOLONG || err == ELOOP;
  if (cannotCreate) throw EFOpenError("Cannot create file \"" + path + "\". " + Reason(err));
  throw EWriteError("Cannot write file \"" + path + "\". " + Reason(err));
}

// ---------------------------------------------------------------------------------------
// TFileStream

TFileStream::TFileStream(const std::string& path, TFileMode mode) : m_path(path) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case TFileMode::fmOpenRead: flags |= O_RDONLY; break;
    case TFileMode::fmOpenWrite: flags |= O_WRONLY; break;
    case TFileMode::fmOpenReadWrite: flags |= O_RDWR; break;
    // The mode 0666 below only matters here, where O_CREAT makes the file, and the umask filters
    // it.
    case TFileMode::fmCreate: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
  }
  // An open interrupted by a signal is retried.
  do {
    m_fd = open(path.c_str(), flags, 0666);
  } while (m_fd < 0 && errno == EINTR);
  if (m_fd < 0) {
    const char* verb = mode == TFileMode::fmCreate ? "Cannot create file \"" : "Cannot open file \"";
    throw EFOpenError(verb + path + "\". " + Reason(errno));
  }
}

// A wrapped descriptor has an empty path, so its error messages name no file.
TFileStream::TFileStream(int fd, bool owns) : m_fd(fd), m_owns(owns) {}

TFileStream::~TFileStream() {
  if (m_owns && m_fd >= 0) close(m_fd);
}

int64_t TFileStream::Read(void* buffer, int64_t count) {
  int64_t done = 0;
  auto* p = static_cast<uint8_t*>(buffer);
  while (done < count) {
    // Each call asks for at most 1 GiB; the loop goes on until count bytes came or read returns 0
    // at the end.
    const ssize_t n = read(m_fd, p + done, static_cast<size_t>(std::min<int64_t>(count - done, 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw EReadError("Cannot read file \"" + m_path + "\". " + Reason(errno));
    if (n == 0) break;
    done += n;
  }
  return done;
}

int64_t TFileStream::Write(const void* buffer, int64_t count) {
  int64_t done = 0;
  const auto* p = static_cast<const uint8_t*>(buffer);
  while (done < count) {
    const ssize_t n = write(m_fd, p + done, static_cast<size_t>(std::min<int64_t>(count - done, 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 is reported as ENOSPC.
    if (n <= 0) throw EWriteError("Cannot write file \"" + m_path + "\". " + Reason(n < 0 ? errno : ENOSPC));
    done += n;
  }
  return done;
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int whence = origin == TSeekOrigin::soBeginning ? SEEK_SET : origin == TSeekOrigin::soCurrent ? SEEK_CUR : SEEK_END;
  const off_t r = lseek(m_fd, static_cast<off_t>(offset), whence);
  if (r < 0) {
    // A negative target gives EINVAL and throws; other failures, such as ESPIPE on a pipe, return
    // -1.
    if (errno == EINVAL) throw EStreamError("Invalid stream position");
    return -1;
  }
  return r;
}

int64_t TFileStream::Size() {
  struct stat st;
  // Non-regular files fall back to the seeking size, which is -1 for a pipe.
  if (fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) return TStream::Size();
  return st.st_size;
}

void TFileStream::SetSize(int64_t size) {
  if (size < 0 || ftruncate(m_fd, static_cast<off_t>(size)) != 0)
    throw EWriteError("Cannot set the size of \"" + m_path + "\". " + Reason(size < 0 ? EINVAL : errno));
  // ftruncate leaves the offset alone, so a position past the new end is pulled back: position 4
  // and size 3 give 3.
  if (Position() > size) Seek(size, TSeekOrigin::soBeginning);
}
