#include "FileUtil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "HexDigit.h"

// ---- file names and what they name

std::string FolderOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

std::string OpenableFolderOf(std::string_view path) {
  std::string folder = FolderOf(path);
  return folder.empty() ? "." : folder;
}

std::string DialogFolderOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::string BaseNameOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string FullPathOf(std::string_view name) {
  if (name.empty()) return {};
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(name, ec);
  if (ec) p = name;
  return p.lexically_normal().string();
}

namespace {

// The kind of what Path names, through links; false when it names nothing.
bool StatOf(const std::string& path, mode_t& mode) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
  mode = st.st_mode;
  return true;
}

}  // namespace

bool IsDirectory(const std::string& path) {
  mode_t mode = 0;
  return StatOf(path, mode) && S_ISDIR(mode);
}

bool IsRegularFile(const std::string& path) {
  mode_t mode = 0;
  return StatOf(path, mode) && S_ISREG(mode);
}

bool IsNonDirectory(const std::string& path) {
  mode_t mode = 0;
  return StatOf(path, mode) && !S_ISDIR(mode);
}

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

// Data into an open file, which is closed whatever happens.
bool WriteAndClose(int fd, std::string_view data, std::error_code* error) {
  const int err = WriteAll(fd, data) ? 0 : errno;
  if (::close(fd) != 0 && err == 0) return Fail(error, errno);
  return err == 0 ? Succeed(error) : Fail(error, err);
}

// A folder that only we can enter: ours, a real folder, no access for others.
bool IsPrivateFolder(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return false;
  return true;
}

// ---- temporary files of atomic saves
//
// ".<target name>.tfsave-<pid>-<8 hex digits>" beside the target. The saving process
// holds an exclusive flock on the file for as long as the save runs; a save of this
// process is also listed below. A temporary file is stale when its process is gone,
// or is this one but no save of it is running, and nobody holds its lock.

constexpr std::string_view kTempMarker = ".tfsave-";
constexpr size_t kMaxTempBase = 200;  // keeps the name within NAME_MAX

std::mutex g_tempLock;
std::set<std::string> g_tempsInProgress;
TAtomicSaveHook g_saveHook;

std::string TempPrefix(const std::string& baseName) {
  return "." + baseName.substr(0, kMaxTempBase) + std::string(kTempMarker);
}

// The process id of a temporary file's name, behind its prefix: digits, "-", then
// exactly 8 hex digits; 0 for a name of any other shape.
pid_t TempOwner(std::string_view rest) {
  const size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 9 || rest.size() - dash - 1 != 8) return 0;
  long pid = 0;
  for (size_t i = 0; i < dash; ++i) {
    if (rest[i] < '0' || rest[i] > '9') return 0;
    pid = pid * 10 + (rest[i] - '0');
  }
  for (size_t i = dash + 1; i < rest.size(); ++i) {
    const char c = rest[i];
    if (!IsHexDigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')) return 0;  // written in lower case
  }
  return pid > 0 && pid <= INT_MAX ? static_cast<pid_t>(pid) : 0;
}

bool ProcessRuns(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Removes the stale temporary files of earlier saves of Target; nothing else is touched.
void RemoveStaleTemps(const std::string& target) {
  const std::string folder = OpenableFolderOf(target);
  const std::string prefix = TempPrefix(BaseNameOf(target));
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  std::vector<std::string> candidates;
  while (dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    if (name.starts_with(prefix) && TempOwner(name.substr(prefix.size())) > 0) candidates.emplace_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : candidates) {
    const std::string path = (folder == "/" ? "" : folder) + "/" + name;
    const pid_t owner = TempOwner(std::string_view(name).substr(prefix.size()));
    if (owner == ::getpid()) {
      std::lock_guard<std::mutex> guard(g_tempLock);
      if (g_tempsInProgress.count(path)) continue;
    } else if (ProcessRuns(owner)) {
      continue;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(path.c_str());
    ::close(fd);
  }
}

// One running save's temporary file: listed as in progress from before it exists until
// the save ends, one way or the other.
class TTempInProgress {
 public:
  explicit TTempInProgress(std::string path) : m_path(std::move(path)) {
    std::lock_guard<std::mutex> guard(g_tempLock);
    m_listed = g_tempsInProgress.insert(m_path).second;
  }
  ~TTempInProgress() {
    if (!m_listed) return;
    std::lock_guard<std::mutex> guard(g_tempLock);
    g_tempsInProgress.erase(m_path);
  }
  TTempInProgress(const TTempInProgress&) = delete;
  TTempInProgress& operator=(const TTempInProgress&) = delete;
  bool Listed() const { return m_listed; }

 private:
  std::string m_path;
  bool m_listed = false;
};

// Whether the save goes on after Step; a test's hook may stop it there as if the
// process had died: the descriptor closes and the temporary file stays.
bool Continue(TAtomicSaveStep step, const std::string& tmp) {
  TAtomicSaveHook hook;
  {
    std::lock_guard<std::mutex> guard(g_tempLock);
    hook = g_saveHook;
  }
  return !hook || hook(step, tmp);
}

// One read, tried again when a signal cuts it off.
ssize_t ReadRetrying(int fd, void* buf, size_t len) {
  ssize_t n;
  do {
    n = ::read(fd, buf, len);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Reads Fd to its end into Data, which may grow to MaxBytes; 0 or the errno.
int ReadToEnd(int fd, int64_t maxBytes, std::string& data) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ReadRetrying(fd, buf, sizeof buf);
    if (n < 0) return errno;
    if (n == 0) return 0;
    data.append(buf, static_cast<size_t>(n));
    if (static_cast<int64_t>(data.size()) > maxBytes) return EFBIG;  // it grew while we read
  }
}

// Data from Fd, which is closed; cleared on failure.
bool ReadAndClose(int fd, int64_t maxBytes, std::string& data, std::error_code* error) {
  const int err = ReadToEnd(fd, maxBytes, data);
  ::close(fd);
  if (err != 0) {
    data.clear();
    return Fail(error, err);
  }
  return Succeed(error);
}

}  // namespace

void SetAtomicSaveHook(TAtomicSaveHook hook) {
  std::lock_guard<std::mutex> guard(g_tempLock);
  g_saveHook = std::move(hook);
}

std::string AtomicSaveTempPrefix(const std::string& path) { return TempPrefix(BaseNameOf(path)); }

bool WriteFileAtomic(const std::string& path, std::string_view data, std::error_code* error,
                     const std::function<bool()>& mayReplace) {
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

  RemoveStaleTemps(target);

  const std::string folder = OpenableFolderOf(target);
  const std::string stem = (folder == "/" ? "" : folder) + "/" + TempPrefix(BaseNameOf(target)) +
                           std::to_string(::getpid()) + "-";
  std::string tmp;
  std::unique_ptr<TTempInProgress> listed;
  int fd = -1;
  std::random_device rd;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(rd()));
    tmp = stem + hex;
    listed = std::make_unique<TTempInProgress>(tmp);
    if (!listed->Listed()) continue;  // the same name in another thread of ours
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, keepMode ? 0600 : mode);
    if (fd < 0 && errno != EEXIST) return Fail(error, errno);
  }
  if (fd < 0) return Fail(error, EEXIST);
  // Held until the descriptor closes, by the end of this save or of this process.
  ::flock(fd, LOCK_EX);

  auto died = [&](int openFd) {
    if (openFd >= 0) ::close(openFd);
    return Fail(error, ECANCELED);
  };
  if (!Continue(TAtomicSaveStep::Created, tmp)) return died(fd);
  int err = 0;
  if (!WriteAll(fd, data)) err = errno;
  if (!err && !Continue(TAtomicSaveStep::Written, tmp)) return died(fd);
  if (!err && keepMode && ::fchmod(fd, mode) != 0) err = errno;
  if (!err && ::fsync(fd) != 0) err = errno;
  if (!err && !Continue(TAtomicSaveStep::Synced, tmp)) return died(fd);
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && !Continue(TAtomicSaveStep::Closed, tmp)) return died(-1);
  if (!err && mayReplace && !mayReplace()) err = ECANCELED;
  if (!err && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(tmp.c_str());
    return Fail(error, err);
  }
  // The rename itself is durable only once the folder is flushed; a folder that
  // cannot be flushed still holds the complete new file.
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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

bool RemoveFile(const std::string& path, std::error_code* error) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return Succeed(error);
  return Fail(error, errno);
}

bool WriteNewFile(const std::string& path, std::string_view data, std::error_code* error) {
  if (!RemoveFile(path, error)) return false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Fail(error, errno);
  if (WriteAndClose(fd, data, error)) return true;
  // Part of the text would pass for all of it (a full disk writes nothing at all).
  ::unlink(path.c_str());
  return false;
}

bool OverwriteFile(const std::string& path, std::string_view data, std::error_code* error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(error, errno);
  struct stat st {};
  int err = ::fstat(fd, &st) != 0 ? errno : !S_ISREG(st.st_mode) ? EINVAL : 0;
  if (err == 0 && st.st_size != 0 && ::ftruncate(fd, 0) != 0) err = errno;
  if (err != 0) {
    ::close(fd);
    return Fail(error, err);
  }
  return WriteAndClose(fd, data, error);
}

bool AppendToFile(const std::string& path, std::string_view data, std::error_code* error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(error, errno);
  return WriteAndClose(fd, data, error);
}

bool RenameNoReplace(const std::string& from, const std::string& to, std::error_code* error) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Succeed(error);
  if (errno != EINVAL && errno != ENOSYS) return Fail(error, errno);
  if (::link(from.c_str(), to.c_str()) != 0) return Fail(error, errno);
  ::unlink(from.c_str());
  return Succeed(error);
}

namespace {
constexpr const char* kPrivateTempVar = "TF_PRIVATE_TMPDIR";
}  // namespace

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
  // A module that links this routine on its own holds a copy of the table above; the
  // folder made first is left in the environment so that all copies agree on it (the
  // script pipe's name depends on it).
  const std::string shared = std::getenv(kPrivateTempVar) ? std::getenv(kPrivateTempVar) : "";
  if (shared.rfind(dir + "-", 0) == 0 && shared.find('/', dir.size()) == std::string::npos &&
      IsPrivateFolder(shared)) {
    fallback[base] = shared;
    return shared;
  }
  // Taken by someone else, or not a folder: a name nobody can have guessed.
  std::string templ = dir + "-XXXXXX";
  if (!::mkdtemp(templ.data())) return {};
  fallback[base] = templ;
  ::setenv(kPrivateTempVar, templ.c_str(), 1);
  return templ;
}

bool ReadFileBytes(const std::string& path, std::string& data, std::error_code* error) {
  data.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(error, errno);
  return ReadAndClose(fd, std::numeric_limits<int64_t>::max(), data, error);
}

int OpenRegularFile(const std::string& path, std::error_code* error) {
  // The type is looked at before the open, which for a tty has side effects, and
  // again on the descriptor, in case the name was replaced in between.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    Fail(error, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    return -1;
  }
  // Not blocking, so that opening a FIFO returns at once and is refused below.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    Fail(error, errno);
    return -1;
  }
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
  if (err != 0) {
    ::close(fd);
    return Fail(error, err);
  }
  data.reserve(static_cast<size_t>(st.st_size));
  return ReadAndClose(fd, maxBytes, data, error);
}

TRegularFileReader::TRegularFileReader(const std::string& path) : m_fd(OpenRegularFile(path, &m_openError)) {}

TRegularFileReader::~TRegularFileReader() {
  if (m_fd >= 0) ::close(m_fd);
}

ssize_t TRegularFileReader::Fill() {
  const ssize_t n = ReadRetrying(m_fd, m_buf, sizeof m_buf);
  m_pos = 0;
  m_len = n > 0 ? static_cast<size_t>(n) : 0;
  return n;
}

int TRegularFileReader::Get() {
  if (m_pos == m_len) {
    const ssize_t n = Fill();
    if (n < 0) throw std::system_error(errno, std::generic_category(), "read");
    if (n == 0) return -1;
  }
  return m_buf[m_pos++];
}

bool TRegularFileReader::ReadExact(void* buf, size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    if (m_pos == m_len && Fill() <= 0) return false;
    const size_t n = std::min(len, m_len - m_pos);
    std::memcpy(p, m_buf + m_pos, n);
    m_pos += n;
    p += n;
    len -= n;
  }
  return true;
}

TFileLock::TFileLock(const std::string& path) {
  m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (m_fd < 0) return;
  // Read-write: NFS maps flock onto record locks, which want a descriptor open for writing.
  if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0) return;
  m_heldElsewhere = errno == EWOULDBLOCK;
  ::close(m_fd);
  m_fd = -1;
}

TFileLock::~TFileLock() {
  if (m_fd >= 0) ::close(m_fd);
}

// ---- which file a name means, and whether it changed ----------------------------------

TFileStamp FileStampOf(const std::string& path) {
  TFileStamp s;
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return s;
  s.Exists = true;
  s.Device = static_cast<uint64_t>(st.st_dev);
  s.Inode = static_cast<uint64_t>(st.st_ino);
  s.Size = static_cast<int64_t>(st.st_size);
  auto ns = [](const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
  s.ModifiedNs = ns(st.st_mtim);
  s.ChangedNs = ns(st.st_ctim);
  return s;
}

namespace {

// The path a name leads to with every link on the way followed, also a link whose target
// is not there yet (which the file will be written through), and "." and ".." taken
// after the links before them, as the kernel takes them.
std::filesystem::path PathThroughLinks(const std::string& name) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path start = fs::absolute(name, ec);
  if (ec) return fs::path(name).lexically_normal();
  const fs::path rest = start.relative_path();
  std::vector<fs::path> todo(rest.begin(), rest.end());
  std::reverse(todo.begin(), todo.end());
  fs::path done = start.root_path();
  for (int links = 0; !todo.empty();) {
    const fs::path part = todo.back();
    todo.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      done = done.parent_path();
      continue;
    }
    const fs::path next = done / part;
    // A loop of links is left where it is: the names then compare as they are spelt.
    if (links < 40 && fs::is_symlink(fs::symlink_status(next, ec))) {
      const fs::path target = fs::read_symlink(next, ec);
      if (!ec) {
        ++links;
        if (target.is_absolute()) done = target.root_path();
        const fs::path rel = target.relative_path();
        for (auto it = std::make_reverse_iterator(rel.end()); it != std::make_reverse_iterator(rel.begin()); ++it)
          todo.push_back(*it);
        continue;
      }
    }
    done = next;
  }
  return done;
}

}  // namespace

bool SameFile(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  const TFileStamp sa = FileStampOf(a), sb = FileStampOf(b);
  if (sa.Exists != sb.Exists) return false;
  if (sa.Exists) return sa.Device == sb.Device && sa.Inode == sb.Inode;
  // Neither exists yet: where the names lead once every link on the way is followed.
  return PathThroughLinks(a) == PathThroughLinks(b);
}
