/*
 * Turns a library name into a loaded script library. TLibraries::AddLibrary lowercases and checks
 * the name and rejects duplicates. A new TLibrary then searches the owner's SearchFolders for a
 * .vpd or .vpm file, matched without regard to ASCII case. LoadModule requires that file to carry
 * the script-library note, opens it, calls its entry symbol with the owning machine, and keeps the
 * returned interface in Intf. BindExternalFunction later asks those interfaces to resolve a
 * function by name: either the one library whose reported name matches, or each library in turn
 * until one succeeds.
 */
#include "uScriptProcessor.h"

#include <algorithm>
#include <filesystem>

#include "ElfNote.h"
#include "uKLT.h"
#include "uKLTFile.h"
#include "uScriptProcessor_Internal.h"

// Script function libraries: finding a library's file, checking and loading it, and
// binding its functions.

namespace {

bool IsBlankOrCtl(char c) { return c == ' '; }

}  // namespace

// Accepts a non-empty name that starts with an ASCII letter and holds only ASCII letters and
// digits. For example, "lib2" passes, while "2lib", "my lib" and "lib_x" fail.
bool IsValidLibraryName(std::string_view name) {
  if (name.empty() || IsBlankOrCtl(name.front()) || IsBlankOrCtl(name.back())) return false;
  auto letter = [](unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!letter(static_cast<unsigned char>(name[0]))) return false;
  for (unsigned char c : name)
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

namespace {

// A directory entry of Folder whose name equals Name ignoring ASCII case; exact first.
bool FindFileNoCase(const std::string& folder, const std::string& name, std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // An entry with the exact name wins without the folder being listed.
  const std::string exact = IncludeTrailingBackslash(folder) + name;
  if (fs::exists(exact, ec)) {
    path = exact;
    return true;
  }
  std::vector<std::string> hits;
  // An error opening or advancing the iterator sets ec, which ends the scan quietly with whatever
  // was found so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (LowerName(entry) == LowerName(name)) hits.push_back(entry);
  }
  if (hits.empty()) return false;
  // Several entries can match on a case-sensitive file system, such as "Lib.vpd" and "LIB.VPD".
  // Sorting picks the byte-wise smallest, so the choice does not depend on directory order.
  std::sort(hits.begin(), hits.end());
  path = IncludeTrailingBackslash(folder) + hits.front();
  return true;
}

}  // namespace

bool IsScriptLibrary(const std::string& path) {
  return SharedObjectCarriesNote(path, kVMSNoteOwner, kVMSNoteType, kVMSNoteText);
}

// Tries the folders in order, and in each folder .vpd before .vpm. With auto-detection, a .vpm in
// an earlier folder therefore beats a .vpd in a later one. Auto-detection is replaced by the type
// found, so a later reload looks for that extension only. Without an Owner there are no folders
// and the search fails.
bool TLibrary::FindLibraryFile(std::string& path) {
  if (!Owner) return false;
  for (const std::string& folder : Owner->SearchFolders) {
    if (fLibraryType == lbtAutoDetect || fLibraryType == lbtVpd) {
      if (FindFileNoCase(folder, Name + ".vpd", path)) {
        if (fLibraryType == lbtAutoDetect) fLibraryType = lbtVpd;
        return true;
      }
    }
    if (fLibraryType == lbtAutoDetect || fLibraryType == lbtVpm) {
      if (FindFileNoCase(folder, Name + ".vpm", path)) {
        if (fLibraryType == lbtAutoDetect) fLibraryType = lbtVpm;
        return true;
      }
    }
  }
  return false;
}

HRESULT TLibrary::LoadModule() {
  // Unloading first lets LoadModule run again on a loaded library. A failure after Module.Open
  // leaves Loaded true and Intf null, so UnloadModule still closes the module.
  UnloadModule();
  std::string path;
  if (!FindLibraryFile(path)) return E_INVALIDARG;
  // A file without the note is refused before it is opened as a module.
  if (!IsScriptLibrary(path)) return E_INVALIDARG;
  std::error_code ec;
  // The absolute path is kept in Path; failing to build it also fails the load.
  Path = std::filesystem::absolute(path, ec).string();
  if (ec) return E_INVALIDARG;
  if (!Module.Open(Path)) return E_INVALIDARG;
  Loaded = true;
  auto entry = reinterpret_cast<TVMSLibraryEntry>(Module.Symbol(kVMSLibraryEntryName));
  if (!entry) return E_FAIL;
  IVMSSandbox* sandbox = Owner ? Owner->Machine : nullptr;
  IVMSfnLib* lib = nullptr;
  int32_t r = -1;
  try {
    // An exception thrown from the library's entry counts as a failure, the same as a nonzero
    // return.
    r = entry(sandbox, 0, &lib);
  } catch (...) {
    r = -1;
  }
  if (r != 0) {
    // An interface handed back together with a failure code is released, not kept.
    if (lib) lib->Release();
    return E_FAIL;
  }
  Intf = lib;
  return S_OK;
}

HRESULT TLibrary::UnloadModule() {
  // S_FALSE marks a call on a library that was not loaded.
  if (!Loaded) return S_FALSE;
  // Intf is nulled before Release so it never holds a released interface. The release happens
  // while the module that supplied the interface is still open.
  if (Intf) std::exchange(Intf, nullptr)->Release();
  Module.Close();
  Loaded = false;
  return S_OK;
}

TLibraries::TLibraries(TVMSandbox* machine) : Machine(machine) {
  // The executable's folder is the first search folder.
  SearchFolders.push_back(ExcludeTrailingBackslash(ExePath()));
}

HRESULT TLibraries::AddLibrary(std::string_view name, uint8_t libType, TLibrary*& lib) {
  lib = nullptr;
  const std::string lname = LowerName(name);
  // The name is lowercased before both checks, so "Lib" and "LIB" collide. IndexOfLibrary
  // returning S_OK means the name is taken.
  if (!IsValidLibraryName(lname) || IndexOfLibrary(lname, nullptr) == S_OK) return E_INVALIDARG;
  auto l = std::make_unique<TLibrary>(this);
  l->Name = lname;
  l->fLibraryType = static_cast<TLibraryType>(libType);
  // A library that fails to load is dropped with its unique_ptr and never enters the list; lib
  // stays null.
  const HRESULT r = l->LoadModule();
  if (r != S_OK) return r;
  lib = Append(std::move(l));
  return S_OK;
}

TLibrary* TLibraries::Append(std::unique_ptr<TLibrary> lib) {
  m_items.push_back(std::move(lib));
  // The name index maps the lowercase name to the item's position in m_items.
  m_index.Add(m_items.back()->Name, static_cast<int32_t>(m_items.size() - 1));
  return m_items.back().get();
}

HRESULT TLibraries::GetLibrary(int32_t index, TLibrary*& lib) const { return ItemAtIndex(*this, index, lib); }

HRESULT TLibraries::IndexOfLibrary(std::string_view name, int32_t* pIndex) const {
  return IndexOfLowerName(m_index, name, pIndex);
}

HRESULT TLibraries::BindExternalFunction(IVMSSandbox*, int32_t kind, std::string_view libName, std::string_view fnName,
                                         uint8_t* pFlags, IVMSfnLib** lib, int32_t* pIndex, int32_t* pData,
                                         IVMSVariables* params) const {
  // With no loaded library, the result stays E_INVALIDARG. Otherwise, without a name, the result
  // is the last library's Resolve answer.
  HRESULT answer = E_INVALIDARG;
  const std::string name(fnName);
  for (const auto& l : m_items) {
    if (!l->Loaded || !l->Intf) continue;
    // A named lookup asks only the first loaded library whose GetName, in UTF-8, equals libName.
    // Its answer is returned whether it succeeds or not.
    if (!libName.empty()) {
      WideString w;
      if (FAILED(l->Intf->GetName(w.Out())) || w.Utf8() != libName) continue;
      if (lib) *lib = l->Intf;
      return l->Intf->Resolve(kind, name.c_str(), pFlags, pIndex, pData, params);
    }
    // Without a name, libraries are tried in load order and the first S_OK wins, which also sets
    // *lib.
    answer = l->Intf->Resolve(kind, name.c_str(), pFlags, pIndex, pData, params);
    if (answer == S_OK) {
      if (lib) *lib = l->Intf;
      return answer;
    }
  }
  return answer;
}
