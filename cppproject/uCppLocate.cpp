/*
 * Turns build output and tool chain paths into places the C/C++ view can open. ParseMessageLine
 * decides whether a make line counts and pulls out its file name and line number, and
 * MessageFileName turns that name into a full path against the project folder. BuiltHexFile picks
 * the HEX file a build left in the project folder. FindAngleInclude runs one TIncludeSearch over
 * the include folders and then the whole tool chain folder, so the second walk skips folders the
 * first already visited.
 */
#include "uCppLocate.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#include "FileUtil.h"
#include "uCppBuild.h"
#include "uCppProjectFile.h"
#include "uKLTFile.h"
#include "uKLTString.h"

namespace fs = std::filesystem;

namespace {

// A dot at position 0 is not taken as an extension, so ".hex" stays whole while "robot.qprj" gives
// "robot".
std::string WithoutExtension(const std::string& name) {
  const size_t dot = name.find_last_of('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace

TMessageLine ParseMessageLine(std::string_view line, bool withWarnings) {
  TMessageLine r;
  // Field 3: the text between the second and the third ":".
  size_t c1 = line.find(':');
  // c2 stays npos when there is no first colon, which leaves the third field empty.
  size_t c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
  std::string third;
  if (c2 != std::string_view::npos) {
    const size_t c3 = line.find(':', c2 + 1);
    // "src/Main.c:7: Error: x" gives "error"; "main.c:5:3: error" gives "3", so a line with a
    // column never counts.
    third = LowerAscii(TrimControls(line.substr(c2 + 1, c3 == std::string_view::npos ? std::string_view::npos : c3 - c2 - 1)));
  }
  r.Counts = third == "error" || third == "fatal error" || (withWarnings && third == "warning") ||
             IsLinkerErrorLine(line);
  if (!r.Counts) return r;
  // The file name ends at the first colon followed by a digit, so "C:\x.c:4:" skips the drive
  // colon and "main.o:(.text+0x4):" finds none and stays unparsed.
  size_t colon = 0;
  for (;;) {
    colon = line.find(':', colon);
    if (colon == std::string_view::npos || colon + 1 >= line.size()) return r;
    if (IsDigit(line[colon + 1])) break;
    ++colon;
  }
  const size_t next = line.find(':', colon + 1);
  // colon 0 means an empty file name, as in ":12: error".
  if (next == std::string_view::npos || colon == 0) return r;
  const std::string_view number = line.substr(colon + 1, next - colon - 1);
  long value = 0;
  for (char c : number) {
    // "12x" fails here, so a counting line can still come back unparsed.
    if (!IsDigit(c)) return r;
    value = value * 10 + (c - '0');
    // The cap keeps the value within int for the cast below.
    if (value > 100000000) return r;
  }
  r.FileName = std::string(line.substr(0, colon));
  r.Line = static_cast<int>(value);
  r.Parsed = true;
  return r;
}

std::string MessageFileName(const std::string& name, const std::string& projectDir) {
  // "C:/x" and "C:\x" count as absolute, as do names starting with "\\\\" or "/".
  const bool drive = name.size() >= 3 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':' &&
                     (name[2] == '/' || name[2] == '\\');
  const bool absolute = drive || name.rfind("\\\\", 0) == 0 || name.rfind('/', 0) == 0;
  // ExpandFileName folds the joined name, so "../x/b.c" under "/p/q" gives "/p/x/b.c".
  return ExpandFileName(absolute ? name : IncludeTrailingBackslash(projectDir) + name);
}

std::string BuiltHexFile(const std::string& projectDir, const std::string& projectName) {
  const fs::path dir(projectDir);
  const std::string own = WithoutExtension(projectName) + ".hex";
  // The project's own stem comes first: "robot.qprj" looks for "robot.hex".
  if (!WithoutExtension(projectName).empty() && IsRegularFile((dir / own).string())) return (dir / own).string();
  std::vector<std::string> names;
  std::error_code ec;
  // A listing error ends the loop quietly, keeping the names read so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    // The extension is compared lowercased, so "A.HEX" counts; a folder named "a.hex" fails
    // IsRegularFile.
    if (n.size() > 4 && LowerAscii(n.substr(n.size() - 4)) == ".hex" && IsRegularFile(it->path().string()))
      names.push_back(n);
  }
  if (names.empty()) return {};
  // Byte order sorting puts "old.hex" before "zeta.hex" and capitals before lowercase.
  std::sort(names.begin(), names.end());
  return (dir / names.front()).string();
}

namespace {

// Depth first, sorted, no links followed; stops once Accept says so.
class TIncludeSearch {
 public:
  TIncludeSearch(std::string base, std::string suffix) : m_base(std::move(base)), m_suffix(std::move(suffix)) {}

  // True when the search is over (a hit that ends in the wanted folder part).
  bool Walk(const fs::path& dir, int depth = 0) {
    // The depth cap bounds recursion on very deep trees.
    if (depth > 64) return false;
    std::error_code ec;
    const fs::path canonical = fs::weakly_canonical(dir, ec);
    // Keyed by the weakly canonical path, so the include folders walked first are skipped when the
    // root walk reaches them again.
    if (!m_done.insert(canonical.string()).second) return false;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
         it.increment(ec))
      entries.push_back(*it);
    std::sort(entries.begin(), entries.end(),
              [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path().filename() < b.path().filename(); });
    for (const fs::directory_entry& e : entries) {
      std::error_code sec;
      // symlink_status reports a link as a link, so a linked folder is neither a directory nor a
      // regular file here and is never entered.
      const fs::file_status st = e.symlink_status(sec);
      if (sec) continue;
      if (fs::is_directory(st)) {
        if (Walk(e.path(), depth + 1)) return true;
      } else if (fs::is_regular_file(st) && e.path().filename() == m_base) {
        const std::string p = e.path().string();
        // The first file of the wanted name anywhere is kept as the fallback even when its path
        // lacks the folder part.
        if (m_first.empty()) m_first = p;
        // With an empty suffix any name match ends the whole search at once.
        if (m_suffix.empty() || (p.size() >= m_suffix.size() && p.compare(p.size() - m_suffix.size(), m_suffix.size(), m_suffix) == 0)) {
          m_hit = p;
          return true;
        }
      }
    }
    return false;
  }
  std::string Result() const { return m_hit.empty() ? m_first : m_hit; }

 private:
  std::string m_base, m_suffix;
  std::string m_first, m_hit;
  std::set<std::string> m_done;
};

}  // namespace

std::string FindAngleInclude(const std::string& avrPath, const std::string& name) {
  std::string n = name;
  // "avr\\io.h" becomes "avr/io.h" and leading slashes go, so the suffix below matches real paths.
  ReplaceAll("\\", "/", n);
  while (!n.empty() && n.front() == '/') n.erase(0, 1);
  const std::string base = BaseNameOf(n);
  if (base.empty() || base == "." || base == ".." || avrPath.empty()) return {};
  // Only a name with a folder part gets a suffix, e.g. "/avr/io.h", which stops the match on
  // "share/doc/io.h".
  TIncludeSearch search(base, n.find('/') == std::string::npos ? std::string() : "/" + n);
  const fs::path root(avrPath);
  for (const char* inc : {"lib/avr/include", "avr/include"})
    if (search.Walk(root / inc)) return search.Result();
  // Runs when the include folders gave no suffix hit; a name-only fallback found there is still in
  // Result.
  search.Walk(root);
  return search.Result();
}
