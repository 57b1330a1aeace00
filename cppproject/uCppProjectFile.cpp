/*
 * Writes and reads the ".qprj" project file and holds the small helpers the project view uses
 * around it. FormatProjectFile writes numbered PRJSRCFILE and PRJVIEWFILE pairs followed by a
 * count; ParseProjectFile reads them back, keeping only numbers spelled as the writer spells them
 * and below the count. ReadProjectFile checks size, file kind and IsProjectFileText before
 * parsing. The other functions keep the recent-project list, pick free captions for new files and
 * do "/" path arithmetic on the text alone.
 */
#include "uCppProjectFile.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>

#include "CsvDatabase.h"
#include "FileUtil.h"
#include "uKLTString.h"
#include "uStringList.h"

std::string DefaultCppTemplate() {
  static const char* const lines[] = {"#include <tarvo.h>", "", "int main(void) {", "", "   while (1) {", "   }", "",
                                      "   while (1) {}", "   return 0;", "", "}"};
  std::string text;
  for (const char* l : lines) {
    text += l;
    // Every line, the last included, ends in CR LF.
    text += "\r\n";
  }
  return text;
}

// ---- the project file -------------------------------------------------------------

namespace {

constexpr std::string_view kSrcFile = "PRJSRCFILE";
constexpr std::string_view kViewFile = "PRJVIEWFILE";

void Entry(std::string& out, std::string_view name, std::string_view value) {
  // Empty values are not written at all, which the parser then reads as absent.
  if (value.empty()) return;
  out.append(name).append("=").append(value).append("\r\n");
}

unsigned char Fold(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Only ASCII A-Z fold; other bytes, including UTF-8, compare as they are.
  return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + 32) : u;
}

bool StartsWithCI(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && CompareTextCI(s.substr(0, prefix.size()), prefix) == 0;
}

// The number of a numbered name ("PRJSRCFILE007" with Prefix "PRJSRCFILE": 7), when its
// digits are exactly what the writer makes of that number; -1 otherwise.
int64_t EntryNumber(std::string_view name, std::string_view prefix) {
  if (!StartsWithCI(name, prefix)) return -1;
  const std::string_view digits = name.substr(prefix.size());
  // 18 digits always fit int64, so only the spelling check below can reject a long number.
  if (digits.empty() || digits.size() > 18) return -1;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || n < 0) return -1;
  // Each number has one spelling: "PRJSRCFILE7" and "PRJSRCFILE0007" give -1, "PRJSRCFILE007"
  // gives 7 and "PRJSRCFILE1234" gives 1234; a "-" makes n negative and is refused above.
  return FormatEx("%.3d", n) == digits ? n : -1;
}

// A decimal number with an optional sign, as the whole text; Default otherwise.
int64_t DecimalOr(std::string_view text, int64_t def) {
  // from_chars accepts "-" but not "+", so "+12" is stripped to "12"; "", "+" and "12a" give the
  // default.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size() ? n : def;
}

}  // namespace

std::string FormatProjectFile(const std::string& fileName, const std::vector<TQprjMember>& members,
                              const std::string& configFile) {
  std::string out;
  Entry(out, "PRJVERSION", kQprjVersion);
  Entry(out, "PRJNAME", BaseNameOf(fileName));
  Entry(out, "PRJFILENAME", fileName);
  int n = 0;
  for (const TQprjMember& m : members) {
    // Numbers run from 0 in member order, the count follows the members.
    Entry(out, FormatEx("PRJSRCFILE%.3d", n), m.RelativeName);
    Entry(out, FormatEx("PRJVIEWFILE%.3d", n), BoolToText(m.InEditor));
    ++n;
  }
  Entry(out, "PRJSRCFILECNT", std::to_string(members.size()));
  Entry(out, "PRJCONFIGFILE", configFile);
  return out;
}

TQprjContent ParseProjectFile(std::string_view text) {
  std::map<int64_t, std::string> sources, views;
  std::string count, config;
  bool haveCount = false, haveConfig = false;
  for (const std::string& line : SplitLines(text)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // name views line and is only used within this loop pass.
    const std::string_view name(line.data(), eq);
    std::string value = line.substr(eq + 1);
    if (CompareTextCI(name, "PRJSRCFILECNT") == 0) {
      // The first count and config lines win, as the first source entry does through emplace
      // below.
      if (!haveCount) count = value;
      haveCount = true;
    } else if (CompareTextCI(name, "PRJCONFIGFILE") == 0) {
      if (!haveConfig) config = value;
      haveConfig = true;
    } else if (int64_t n = EntryNumber(name, kSrcFile); n >= 0) {
      sources.emplace(n, value);  // the first line of a name holds
    } else if (int64_t v = EntryNumber(name, kViewFile); v >= 0) {
      views.emplace(v, value);
    }
  }
  TQprjContent c;
  // A negative or missing count becomes 0, which drops every source.
  c.Count = std::max<int64_t>(0, DecimalOr(count, 0));
  c.ConfigFile = config;
  for (auto& [n, name] : sources) {
    // The map is ascending, so the loop stops at the first number not below Count: Count 3 with
    // entries 0, 2 and 5 keeps 0 and 2, each with its own Number.
    if (n >= c.Count) break;
    if (name.empty()) continue;
    std::replace(name.begin(), name.end(), '\\', '/');  // made on Windows
    auto v = views.find(n);
    // A missing view becomes empty, which QprjViewInEditor takes as having a tab.
    c.Sources.push_back({n, name, v == views.end() ? std::string() : v->second});
  }
  return c;
}

bool IsProjectFileText(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // saved by an editor as UTF-8
  for (const std::string& line : SplitLines(text)) {
    const size_t eq = line.find('=');
    // Only the name is checked; any value, even empty, marks a project file.
    if (eq != std::string::npos && CompareTextCI(std::string_view(line.data(), eq), "PRJVERSION") == 0) return true;
  }
  return false;
}

TQprjRead ReadProjectFile(const std::string& path, TQprjContent& content, std::error_code* error) {
  // A folder also lands here, before any read is tried.
  if (!IsNonDirectory(path)) return TQprjRead::Missing;
  std::error_code ec;
  std::string data;
  if (!ReadRegularFile(path, kQprjMaxBytes, data, &ec)) {
    if (error) *error = ec;
    // The error codes of ReadRegularFile map to the reasons; any other code is Unreadable.
    if (ec == std::errc::file_too_large) return TQprjRead::TooLarge;
    if (ec == std::errc::invalid_argument) return TQprjRead::NotRegular;
    return TQprjRead::Unreadable;
  }
  // content is written only on Ok, so the caller's old content survives every failure.
  if (!IsProjectFileText(data)) return TQprjRead::NotProject;
  content = ParseProjectFile(data);
  return TQprjRead::Ok;
}

std::string ProjectConfigFileName(const std::string& projectFile) {
  const size_t slash = projectFile.rfind('/');
  const size_t dot = projectFile.rfind('.');
  // A dot counts only after the last "/": "/a.b/proj" gives "/a.b/proj.tfcfg", "/p/robot.qprj"
  // gives "/p/robot.tfcfg".
  const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return (hasExt ? projectFile.substr(0, dot) : projectFile) + ".tfcfg";
}

// ---- recent projects and new names ------------------------------------------------

bool AddRecentProject(std::vector<std::string>& list, const std::string& fileName) {
  auto it = std::find(list.begin(), list.end(), fileName);
  // Already at the head: no change and false.
  if (it == list.begin() && it != list.end()) return false;
  // Erasing first makes this a move, so the name is not listed twice.
  if (it != list.end()) list.erase(it);
  list.insert(list.begin(), fileName);
  return true;
}

bool PruneRecentProjects(std::vector<std::string>& list, const std::function<bool(const std::string&)>& exists) {
  bool changed = false;
  // Walking backwards lets an erase leave the indices still to visit unchanged, and kept entries
  // keep their order.
  for (size_t i = list.size(); i-- > 0;) {
    if (!exists(list[i])) {
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
      changed = true;
    }
  }
  return changed;
}

bool ContainsTextCI(std::string_view text, std::string_view part) {
  // On empty text std::search returns end even for an empty part, so the empty part is accepted
  // separately.
  return std::search(text.begin(), text.end(), part.begin(), part.end(),
                     [](char a, char b) { return Fold(a) == Fold(b); }) != text.end() ||
         part.empty();
}

std::string UniqueCaptionName(const std::vector<std::string>& captions, std::string_view prefix,
                              std::string_view suffix) {
  auto taken = [&](const std::string& name) {
    // A substring test, so "renew.c" also blocks "new.c".
    return std::any_of(captions.begin(), captions.end(), [&](const std::string& c) { return ContainsTextCI(c, name); });
  };
  std::string candidate = std::string(prefix) + std::string(suffix);
  // Each caption blocks at most one candidate, so this ends after captions.size() steps.
  for (int64_t n = 1; taken(candidate); ++n) candidate = FormatEx("%s%d%s", prefix, n, suffix);
  return candidate;
}

// ---- paths ------------------------------------------------------------------------

std::string ExtractFilePath(std::string_view path) {
  const size_t slash = path.rfind('/');
  // "/p/a.c" gives "/p/"; a name without "/" gives empty.
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

std::string ExpandFileName(std::string_view path) {
  std::string full;
  // A relative name is joined onto the working folder before folding.
  if (path.empty() || path.front() != '/') {
    std::error_code ec;
    full = std::filesystem::current_path(ec).string();
    full += '/';
  }
  full.append(path);
  std::vector<std::string_view> parts;
  std::string_view rest(full);
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Empty parts from "//" and "." parts vanish; ".." at the root stays at the root, so "/../a"
    // gives "/a".
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view p : parts) out.append("/").append(p);
  // A name that ended in "/" names a folder and keeps saying so.
  if (out.empty() || (!full.empty() && full.back() == '/')) out += '/';
  return out;
}

std::string ExtractRelativePath(std::string_view dir, std::string_view fileName) {
  // The appended "/" makes base end in "/", so common below can reach its last folder.
  const std::string base = ExpandFileName(std::string(dir) + "/");
  const std::string file = ExpandFileName(fileName);
  // Common folders, whole names only.
  size_t common = 0;
  for (size_t i = 0; i < base.size() && i < file.size() && base[i] == file[i]; ++i)
    if (base[i] == '/') common = i + 1;
  std::string out;
  for (size_t i = common; i < base.size(); ++i)
    if (base[i] == '/') out += "../";
  return out + file.substr(common);
}

