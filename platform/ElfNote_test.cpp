// The note probe on a shared object made by the tool chain (TF_ELFNOTE_FIXTURE, two notes
// of owner "TfFix"), on copies of it with a field changed or cut off, and on files that
// are no shared objects.
#include "ElfNote.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>

#include "TestSupport_testutil.h"

namespace {

// Exercises SharedObjectCarriesNote against a fixture shared object whose path the build supplies
// as TF_ELFNOTE_FIXTURE. One test first checks with readelf that the fixture really holds the
// notes the others rely on, so a bad fixture fails there and not inside the probe's cases. The
// other tests give the probe the fixture itself with varied owner, type and descriptor, copies
// with one ELF header field rewritten, copies cut short at many lengths, and paths that are no
// shared object. Each test writes its copies into its own temporary directory.
const std::string kFixture = TF_ELFNOTE_FIXTURE;

// Every derived-file test asks for this one note, and the unchanged case shows the fixture carries
// it, so a refusal there comes from how the file was judged, not from a missing note.
bool CarriesFixtureMark(const std::string& path) { return SharedObjectCarriesNote(path, "TfFix", 7, "fixture mark"); }

TEST(ElfNote, ReadelfSeesTheFixturesNotes) {
  const std::string notes = ShellOutput("readelf -n '" + kFixture + "'");
  EXPECT_NE(notes.find(".note.tffix"), std::string::npos) << notes;
  EXPECT_NE(notes.find("TfFix"), std::string::npos) << notes;
  EXPECT_NE(notes.find("0x0000000d"), std::string::npos) << notes;  // 13 descriptor bytes
  EXPECT_NE(notes.find("66 69 78 74 75 72 65 20 6d 61 72 6b 00"), std::string::npos) << notes;
  // The header type must be DYN, since the probe accepts only shared objects.
  EXPECT_NE(ShellOutput("readelf -h '" + kFixture + "'").find("DYN"), std::string::npos);
}

TEST(ElfNote, WhichNotesTheFixtureCarries) {
  struct Case {
    const char* owner;
    uint32_t type;
    const char* descriptor;
    bool carries;
  };
  // Matching is exact on each part: the owner is case-sensitive with no prefix match, the type
  // must agree, and the descriptor must equal the note's bytes before the first NUL, neither
  // shorter nor longer; an empty owner or descriptor does not match here.
  const Case cases[] = {
      {"TfFix", 7, "fixture mark", true},
      {"TfFix", 8, "padded", true},  // the descriptor up to its NUL
      {"TfFix", 7, "fixture", false},
      {"TfFix", 7, "fixture mark!", false},
      {"TfFix", 7, "", false},
      {"TfFix", 9, "fixture mark", false},
      {"TfFix", 8, "fixture mark", false},
      {"TfFi", 7, "fixture mark", false},
      {"TfFixx", 7, "fixture mark", false},
      {"tffix", 7, "fixture mark", false},
      {"", 7, "fixture mark", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.owner) + "/" + std::to_string(c.type) + "/" + c.descriptor);
    EXPECT_EQ(SharedObjectCarriesNote(kFixture, c.owner, c.type, c.descriptor), c.carries);
  }
}

TEST(ElfNote, CopiesWithAFieldChangedAreJudgedOnTheField) {
  const std::string whole = ReadFileText(kFixture);
  // The header is copied out with memcpy, so the file must be longer than an Elf64_Ehdr.
  ASSERT_GT(whole.size(), sizeof(Elf64_Ehdr));
  Elf64_Ehdr eh;
  std::memcpy(&eh, whole.data(), sizeof eh);
  // A nonzero section table offset means the section-table case below moves a real table.
  ASSERT_GT(eh.e_shoff, 0u);
  struct Case {
    const char* what;
    std::function<void(Elf64_Ehdr&)> change;
    bool carries;
  };
  const Case cases[] = {
      {"unchanged", [](Elf64_Ehdr&) {}, true},
      {"no ELF magic", [](Elf64_Ehdr& h) { h.e_ident[EI_MAG1] = 'X'; }, false},
      {"32-bit class", [](Elf64_Ehdr& h) { h.e_ident[EI_CLASS] = ELFCLASS32; }, false},
      {"big-endian", [](Elf64_Ehdr& h) { h.e_ident[EI_DATA] = ELFDATA2MSB; }, false},
      {"another machine", [](Elf64_Ehdr& h) { h.e_machine = EM_AVR; }, false},
      {"a program", [](Elf64_Ehdr& h) { h.e_type = ET_EXEC; }, false},
      {"an object file", [](Elf64_Ehdr& h) { h.e_type = ET_REL; }, false},
      {"no segments", [](Elf64_Ehdr& h) { h.e_phnum = 0; }, false},
      {"segment table past the end", [&](Elf64_Ehdr& h) { h.e_phoff = whole.size(); }, false},
      {"section table past the end", [&](Elf64_Ehdr& h) { h.e_shoff = whole.size() - 8; }, false},
      {"no sections", [](Elf64_Ehdr& h) { h.e_shnum = 0; }, false},
      {"odd section entry size", [](Elf64_Ehdr& h) { h.e_shentsize = sizeof(Elf64_Shdr) - 1; }, false},
  };
  TTempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the unchanged header and overwrites only the header bytes of a fresh
    // copy, so exactly one field differs from the fixture.
    Elf64_Ehdr changed = eh;
    c.change(changed);
    std::string bytes = whole;
    std::memcpy(bytes.data(), &changed, sizeof changed);
    EXPECT_EQ(CarriesFixtureMark(dir.Write("changed.so", bytes)), c.carries);
  }
}

TEST(ElfNote, CutOffCopiesAreRefused) {
  const std::string whole = ReadFileText(kFixture);
  ASSERT_GT(whole.size(), 4096u);
  // Cuts cover the empty file, a header cut at 63, 64 and 65 bytes, files one and 64 bytes short,
  // and through the loop 63 evenly spaced lengths.
  std::vector<size_t> cuts = {0, 1, 4, 16, 63, 64, 65, 200, 4096, whole.size() - 1, whole.size() - 64};
  for (size_t n = 1; n < 64; ++n) cuts.push_back(whole.size() * n / 64);
  TTempDir dir;
  for (size_t n : cuts) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(CarriesFixtureMark(dir.Write("cut.so", whole.substr(0, n))));
  }
}

TEST(ElfNote, FilesThatAreNoSharedObjects) {
  TTempDir dir;
  dir.Write("text.so", "this is a text file that only looks like a shared object\n");
  dir.Write("empty.so", "");
  std::filesystem::create_directory(dir.File("folder.so"));
  // Opening a FIFO that has no writer would block a reader, so this case also shows the probe
  // returns instead of waiting; missing.so is never created.
  ASSERT_EQ(mkfifo(dir.File("fifo.so").c_str(), 0600), 0);
  for (const char* name : {"text.so", "empty.so", "folder.so", "fifo.so", "missing.so"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(CarriesFixtureMark(dir.File(name)));
  }
}

}  // namespace
