// File system helpers that every subsystem shares: the parts of a file name and what a
// name stands for, saving a file so that a crash never leaves it truncated, and
// temporary files that no other user can swap or read.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/types.h>

// ---- file names and what they name

// The folder part of a file name: the text before its last "/" ("/" for a name in the
// root), empty for a name without a "/".
std::string FolderOf(std::string_view path);
// The folder to open for a file name: FolderOf, but "." for a name without a "/".
std::string OpenableFolderOf(std::string_view path);
// Where a file dialog starts for a file name: the text before its last "/", so empty
// for a name without a "/" and for a name in the root, where the dialog takes its own
// default rather than the root.
std::string DialogFolderOf(std::string_view path);
// The name after the last "/"; the whole name when it holds none.
std::string BaseNameOf(std::string_view path);
// A name from the root, with "." and ".." taken as they read (links are not followed);
// empty for an empty name.
std::string FullPathOf(std::string_view name);

// What a name stands for, through links; false for "" and a name that is not there.
bool IsDirectory(const std::string& path);
bool IsRegularFile(const std::string& path);
// Anything but a folder: a regular file, a FIFO, a device, a socket.
bool IsNonDirectory(const std::string& path);

// ---- saving files

// Replaces Path with Data: the bytes go to a new temporary file in the same folder,
// which is flushed to disk and renamed over Path, so Path holds either its old or its
// new content. An existing file keeps its permission bits; a symbolic link keeps
// pointing at the file it named, which is the one replaced. A file that we may not write
// is refused, as writing into it would be. False with the reason in
// *Error when anything fails; Path is then untouched.
//
// MayReplace, when given, is asked right before the rename, after the slow flush: false
// leaves Path as it is (errc::operation_canceled, the temporary file removed), so that a
// caller can refuse to replace a file that changed while it was being saved.
//
// The temporary file is ".<name>.tfsave-<pid>-<random>" (name: that of the file
// replaced). A save that never ends (the process killed on the way) leaves it behind;
// the next save of the same file removes such files of processes that are gone, and of
// this process when none of its saves runs, unless someone holds their lock. A running
// save holds an exclusive flock on its temporary file and is never disturbed; nothing
// else in the folder is touched.
bool WriteFileAtomic(const std::string& path, std::string_view data, std::error_code* error = nullptr,
                     const std::function<bool()>& mayReplace = {});

// For tests: the steps of an atomic save after which a hook is asked whether it goes
// on. A hook that answers false stops the save there as a kill would (the temporary
// file stays, the save reports ECANCELED). An empty hook removes it.
enum class TAtomicSaveStep { Created, Written, Synced, Closed };
using TAtomicSaveHook = std::function<bool(TAtomicSaveStep step, const std::string& tempPath)>;
void SetAtomicSaveHook(TAtomicSaveHook hook);
// The name every temporary file of a save of Path starts with.
std::string AtomicSaveTempPrefix(const std::string& path);

// Creates Path exclusively (it must not exist, not even as a dangling link) with mode
// 0600, empty. False with the reason, errc::file_exists when the name is taken.
bool CreateNewFile(const std::string& path, std::error_code* error = nullptr);

// Removes the name Path (a link itself, never the file it names). True when the name is
// gone, also when it was never there; false with the reason when it stays.
bool RemoveFile(const std::string& path, std::error_code* error = nullptr);

// Writes Data to a file made anew under Path (mode 0644). What the name held is removed
// first, so a link planted under it is replaced rather than followed, and one planted
// between the two steps fails the write. False with the reason, and then nothing is left
// under the name.
bool WriteNewFile(const std::string& path, std::string_view data, std::error_code* error = nullptr);

// Writes Data over what the regular file Path holds, in place: nothing is made, and a
// link or anything but a regular file is refused (errc::invalid_argument). Without the
// syncs of a save, for a file of our own that lives for one run. The file is cut only
// when it is not empty: on ext4 a truncation makes the close write the data out to disk,
// wasted work for a file removed soon after. False with the reason.
bool OverwriteFile(const std::string& path, std::string_view data, std::error_code* error = nullptr);

// Adds Data at the end of Path, which is made (mode 0644) when missing. False with the
// reason when the file cannot be opened or not all of Data went in.
bool AppendToFile(const std::string& path, std::string_view data, std::error_code* error = nullptr);

// Moves From to To unless To is there (as anything, a dangling link too): never
// replaces. Where the file system has no rename that refuses, a new link and the
// removal of From do it, which refuses an existing To as well. False with the reason,
// errc::file_exists when To is taken.
bool RenameNoReplace(const std::string& from, const std::string& to, std::error_code* error = nullptr);

// The user's private folder for temporary files: "TarvoFlash-<uid>" in $TMPDIR (or
// /tmp), created with mode 0700. A folder of that name that is not ours, or not a real
// folder, is never used: a fresh private folder with a random name takes its place for
// this process (named in TF_PRIVATE_TMPDIR, so that modules with their own copy of this
// routine, and child processes, use the same one). Empty when no folder can be had. No
// trailing slash.
std::string PrivateTempDir();

// Whole file into Data; false when it cannot be read.
bool ReadFileBytes(const std::string& path, std::string& data, std::error_code* error = nullptr);

// Opens a regular file for reading (O_CLOEXEC); anything else (a FIFO, whose open would
// block, a device) is refused with errc::invalid_argument, a folder with
// errc::is_a_directory. The descriptor, or -1 with the reason.
int OpenRegularFile(const std::string& path, std::error_code* error = nullptr);
// Whole regular file of at most MaxBytes into Data (a larger one: errc::file_too_large,
// found before a byte is read); refusals as OpenRegularFile.
bool ReadRegularFile(const std::string& path, int64_t maxBytes, std::string& data, std::error_code* error = nullptr);

// A regular file read from the start through a buffer (refusals as OpenRegularFile),
// closed when the reader goes.
class TRegularFileReader {
 public:
  explicit TRegularFileReader(const std::string& path);
  ~TRegularFileReader();
  TRegularFileReader(const TRegularFileReader&) = delete;
  TRegularFileReader& operator=(const TRegularFileReader&) = delete;
  // False when the file could not be opened, with the reason in OpenError.
  bool IsOpen() const { return m_fd >= 0; }
  const std::error_code& OpenError() const { return m_openError; }
  // The next byte, -1 at the end of the file; throws std::system_error on a read error.
  int Get();
  // The next Len bytes into Buf; false at an end before them or a read error.
  bool ReadExact(void* buf, size_t len);

 private:
  // Refills the buffer: its length, 0 at the end, -1 with errno on an error.
  ssize_t Fill();
  std::error_code m_openError;  // before m_fd, which the open sets with it
  int m_fd = -1;
  unsigned char m_buf[16384];
  size_t m_pos = 0, m_len = 0;
};

// An exclusive flock on a file for as long as the object lives, so that another process
// can tell that what the file stands for is in use. The file is created (mode 0600) when
// missing and left behind: a lock dies with its process, so a file left by a crash is no
// hold. The descriptor is closed on exec, so children do not keep the lock.
class TFileLock {
 public:
  explicit TFileLock(const std::string& path);
  ~TFileLock();
  TFileLock(const TFileLock&) = delete;
  TFileLock& operator=(const TFileLock&) = delete;
  // Another process holds the lock. A file that cannot be created, or a file system
  // without locks, tells of nobody else.
  bool HeldElsewhere() const { return m_heldElsewhere; }

 private:
  int m_fd = -1;
  bool m_heldElsewhere = false;
};

// ---- which file a name means, and whether it changed ----------------------------------

// What a name leads to on disk (links followed): device and inode, size, and the last
// change of its content (modified) and of its entry (changed), in nanoseconds. One name's
// stamps differ when the file was written, replaced or renamed over in between, as far
// as the file system's clock can tell; an unchanged stamp is no proof the bytes are.
struct TFileStamp {
  bool Exists = false;
  uint64_t Device = 0, Inode = 0;
  int64_t Size = 0;
  int64_t ModifiedNs = 0, ChangedNs = 0;
  friend bool operator==(const TFileStamp&, const TFileStamp&) = default;
};
TFileStamp FileStampOf(const std::string& path);

// Whether two names mean one file however they are spelt ("./", "..", a linked folder,
// a link to the file): the same device and inode when both exist, else the same path
// once the links of the part that exists are resolved. A name that exists and one that
// does not are never the same.
bool SameFile(const std::string& a, const std::string& b);
