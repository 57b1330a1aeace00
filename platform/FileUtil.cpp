#include "FileUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>

namespace {

bool Fail(std::error_code* error, int err) {
  if (error) *error = std::error_code(err, std::generic_category());
  return false;
}

bool Succeed(std::error_code* error) {
  if (error) error->clear();
  return true;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A folder that only we can enter: ours, a real folder, no access for others.
bool IsPrivateFolder(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return false;
  return true;
}

}  // namespace

bool WriteFileAtomic(const std::string& path, std::string_view data, std::error_code* error) {
  if (path.empty()) return Fail(error, ENOENT);
  // Write beside the file a link points at, so that the link survives the rename.
  std::string target = path;
  struct stat lst {};
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return Fail(error, errno);
    target = real;
    std::free(real);
  }
  mode_t mode = 0666;  // narrowed by the umask for a new file
  bool keepMode = false;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Fail(error, EISDIR);
    // A file that we may not write stays as it is, although the rename could replace it.
    if (::access(target.c_str(), W_OK) != 0) return Fail(error, errno);
    mode = st.st_mode & 07777;
    keepMode = true;
  }

  std::string tmp;
  int fd = -1;
  std::random_device rd;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = target + ".tmp" + std::to_string(rd() % 1000000000u);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, keepMode ? 0600 : mode);
    if (fd < 0 && errno != EEXIST) return Fail(error, errno);
  }
  if (fd < 0) return Fail(error, EEXIST);

  int err = 0;
  if (!WriteAll(fd, data)) err = errno;
  if (!err && keepMode && ::fchmod(fd, mode) != 0) err = errno;
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(tmp.c_str());
    return Fail(error, err);
  }
  // The rename itself is durable only once the folder is flushed; a folder that
  // cannot be flushed still holds the complete new file.
  int dfd = ::open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Succeed(error);
}

bool CreateNewFile(const std::string& path, std::error_code* error) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(error, errno);
  ::close(fd);
  return Succeed(error);
}

std::string PrivateTempDir() {
  const char* env = std::getenv("TMPDIR");
  std::string base = env && env[0] == '/' ? env : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();

  static std::mutex lock;
  static std::map<std::string, std::string> fallback;  // base -> folder made for this process
  std::lock_guard<std::mutex> guard(lock);
  if (auto it = fallback.find(base); it != fallback.end() && IsPrivateFolder(it->second)) return it->second;

  std::string dir = base + "/TarvoFlash-" + std::to_string(::geteuid());
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) {
    if (IsPrivateFolder(dir)) return dir;
  }
  // Taken by someone else, or not a folder: a name nobody can have guessed.
  std::string templ = dir + "-XXXXXX";
  if (!::mkdtemp(templ.data())) return {};
  fallback[base] = templ;
  return templ;
}

bool ReadFileBytes(const std::string& path, std::string& data, std::error_code* error) {
  data.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(error, errno);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      data.clear();
      return Fail(error, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return Succeed(error);
}

int OpenRegularFile(const std::string& path, std::error_code* error) {
  // Not blocking, so that opening a FIFO returns at once and is refused below.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    Fail(error, errno);
    return -1;
  }
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0)
    err = errno;
  else if (S_ISDIR(st.st_mode))
    err = EISDIR;
  else if (!S_ISREG(st.st_mode))
    err = EINVAL;
  else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
    err = errno;
  if (err != 0) {
    ::close(fd);
    Fail(error, err);
    return -1;
  }
  Succeed(error);
  return fd;
}

bool ReadRegularFile(const std::string& path, int64_t maxBytes, std::string& data, std::error_code* error) {
  data.clear();
  int fd = OpenRegularFile(path, error);
  if (fd < 0) return false;
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0)
    err = errno;
  else if (st.st_size > maxBytes)
    err = EFBIG;
  if (err == 0) {
    data.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
      if (static_cast<int64_t>(data.size()) > maxBytes) {  // it grew while we read
        err = EFBIG;
        break;
      }
    }
  }
  ::close(fd);
  if (err != 0) {
    data.clear();
    return Fail(error, err);
  }
  return Succeed(error);
}
