// Whether a shared object carries a mark of its maker: an ELF note, read from the file
// as data before anything of it is loaded or run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Whether Path is an ELF shared object of this machine's kind, intact, that carries in
// one of its note sections a note of Owner and Type whose descriptor, up to its first
// NUL, is Descriptor. Intact: every segment the loader maps and the section table lie
// inside the file, so a cut-off file is refused rather than faulting once mapped.
// Anything that is no regular file (a folder, a FIFO, which does not block the caller)
// is refused.
bool SharedObjectCarriesNote(const std::string& path, std::string_view owner, uint32_t type,
                             std::string_view descriptor);
