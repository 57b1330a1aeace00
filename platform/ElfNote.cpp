/*
 * Decides whether a file is a 64-bit little-endian shared object for the host machine that carries
 * a given ELF note. SharedObjectCarriesNote opens the path without blocking and accepts only a
 * non-empty regular file. ElfCarriesNote then checks the header, requires every non-null program
 * segment to lie inside the file, and scans each SHT_NOTE section through HasNote. Every read goes
 * through TElfFile's range checks, so a truncated or malformed file yields false rather than an
 * out-of-range read.
 */
#include "ElfNote.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace {

#if defined(__x86_64__)
// e_machine must match this build's architecture, so a library built for another machine is
// refused.
constexpr uint16_t kHostMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t kHostMachine = EM_AARCH64;
#else
#error "unknown host machine for shared objects"
#endif

struct TNote {
  std::string_view owner;
  uint32_t type;
  std::string_view descriptor;
};

// A file read as data: every access is range-checked.
class TElfFile {
 public:
  explicit TElfFile(int fd, uint64_t size) : m_fd(fd), m_size(size) {}
  bool Read(uint64_t offset, void* buf, uint64_t count) const {
    // Written as a subtraction so that offset plus count cannot wrap around.
    if (offset > m_size || count > m_size - offset) return false;
    auto* p = static_cast<char*>(buf);
    while (count > 0) {
      // pread may return fewer bytes than asked, so it repeats; 0 at end of file or an error ends
      // in failure.
      const ssize_t n = pread(m_fd, p, count, static_cast<off_t>(offset));
      if (n <= 0) return false;
      p += n;
      offset += static_cast<uint64_t>(n);
      count -= static_cast<uint64_t>(n);
    }
    return true;
  }
  bool InRange(uint64_t offset, uint64_t count) const { return offset <= m_size && count <= m_size - offset; }

 private:
  int m_fd;
  uint64_t m_size;
};

// The notes of one note area.
bool HasNote(const std::string& notes, const TNote& want) {
  size_t off = 0;
  auto align4 = [](uint64_t v) { return (v + 3) & ~uint64_t{3}; };
  // Stops once fewer than the 12 header bytes remain.
  while (notes.size() - off >= 12) {
    uint32_t hdr[3];
    std::memcpy(hdr, notes.data() + off, 12);
    const uint64_t namesz = hdr[0], descsz = hdr[1], type = hdr[2];
    // Name and descriptor are each padded to 4 bytes: with off 0, namesz 4 puts the descriptor at
    // 16, and namesz 5 puts it at 20.
    const uint64_t nameOff = off + 12, descOff = nameOff + align4(namesz);
    // A descriptor running past the section means the notes are damaged, so the search stops with
    // false.
    if (descOff > notes.size() || descsz > notes.size() - descOff) return false;
    // The owner's name is stored with its NUL.
    if (namesz == want.owner.size() + 1 && type == want.type &&
        std::memcmp(notes.data() + nameOff, want.owner.data(), want.owner.size()) == 0 &&
        notes[nameOff + want.owner.size()] == '\0') {
      const std::string_view desc(notes.data() + descOff, descsz);
      // The descriptor is compared up to its first NUL, so trailing padding does not matter.
      if (desc.substr(0, desc.find('\0')) == want.descriptor) return true;
    }
    const uint64_t next = descOff + align4(descsz);
    if (next > notes.size()) break;
    off = next;
  }
  return false;
}

bool ElfCarriesNote(int fd, uint64_t size, const TNote& want) {
  const TElfFile f(fd, size);
  Elf64_Ehdr eh;
  if (!f.Read(0, &eh, sizeof eh)) return false;
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_ident[EI_VERSION] != EV_CURRENT)
    return false;
  // Only shared objects (ET_DYN) are accepted.
  if (eh.e_type != ET_DYN || eh.e_machine != kHostMachine || eh.e_ehsize != sizeof(Elf64_Ehdr)) return false;
  // Every segment the loader maps must lie inside the file: a cut-off file would fault
  // when its pages are touched.
  if (eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum == 0 || eh.e_phnum == PN_XNUM) return false;
  // e_phnum is at most 16 bits, so the table size cannot overflow 64 bits.
  if (!f.InRange(eh.e_phoff, uint64_t{eh.e_phnum} * sizeof(Elf64_Phdr))) return false;
  bool hasLoad = false;
  for (uint16_t i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    if (!f.Read(eh.e_phoff + uint64_t{i} * sizeof ph, &ph, sizeof ph)) return false;
    if (ph.p_type == PT_LOAD) hasLoad = true;
    if (ph.p_type != PT_NULL && !f.InRange(ph.p_offset, ph.p_filesz)) return false;
  }
  if (!hasLoad) return false;
  // The note is looked for in the note sections; the section table must be whole.
  if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0) return false;
  if (!f.InRange(eh.e_shoff, uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr))) return false;
  // Note sections over 1 MiB are refused before any memory is allocated for them.
  constexpr uint64_t kMaxNotes = 1 << 20;
  for (uint16_t i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh;
    if (!f.Read(eh.e_shoff + uint64_t{i} * sizeof sh, &sh, sizeof sh)) return false;
    if (sh.sh_type != SHT_NOTE) continue;
    if (sh.sh_size > kMaxNotes || !f.InRange(sh.sh_offset, sh.sh_size)) return false;
    std::string notes(sh.sh_size, '\0');
    if (!f.Read(sh.sh_offset, notes.data(), sh.sh_size)) return false;
    // The first section that holds a matching note decides the result.
    if (HasNote(notes, want)) return true;
  }
  return false;
}

}  // namespace

// False for any failure to open, read or parse; true only when a matching note is found.
bool SharedObjectCarriesNote(const std::string& path, std::string_view owner, uint32_t type,
                             std::string_view descriptor) {
  // O_NONBLOCK: a FIFO under the name must not hang the caller.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  bool ok = false;
  // Directories, devices and empty files are never parsed.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    ok = ElfCarriesNote(fd, static_cast<uint64_t>(st.st_size), {owner, type, descriptor});
  ::close(fd);
  return ok;
}
