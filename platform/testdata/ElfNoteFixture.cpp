// A shared object for the note probe's tests: one note section holding two notes of
// owner "TfFix", one with a plain descriptor and one whose descriptor goes on past a NUL.
#include <cstdint>

namespace {

struct TFixNotes {
  uint32_t namesz1, descsz1, type1;
  char name1[8];   // "TfFix" and its NUL, padded to 4
  char desc1[16];  // "fixture mark" and its NUL, padded to 4
  uint32_t namesz2, descsz2, type2;
  char name2[8];
  char desc2[12];  // "padded", a NUL, "tail"
};

}  // namespace

extern "C" {
__attribute__((section(".note.tffix"), used, aligned(4))) const TFixNotes tf_fixture_notes = {
    6, 13, 7, "TfFix", "fixture mark", 6, 11, 8, "TfFix", {'p', 'a', 'd', 'd', 'e', 'd', 0, 't', 'a', 'i', 'l', 0}};

int tf_fixture_function() { return 42; }
}
