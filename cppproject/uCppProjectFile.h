// The plain half of the C/C++ project: its ".qprj" file (NAME=VALUE lines ended by CR
// LF), its settings, the recent-project list, the naming of new files and the path
// arithmetic the project does, so that all of it can be judged without a window.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// Settings of the project.
inline constexpr int32_t kSetCppTemplate = 32, kSetLastPrjFileName = 33, kSetRecentProjects = 34;

// The text of a new file made from the template, until the user stores another.
std::string DefaultCppTemplate();

inline constexpr char kQprjVersion[] = "1.1.4.29";
inline constexpr char kQprjFilter[] = "Tarvo Project (*.qprj)";
inline constexpr char kQprjExt[] = ".qprj";
inline constexpr char kNoProjectName[] = "Project1.qprj";
// A project file lists a few dozen sources; anything near this size is no project file,
// and reading it whole could stall the window.
inline constexpr int64_t kQprjMaxBytes = 1 << 20;

// One member file as it is written.
struct TQprjMember {
  std::string RelativeName;  // relative to the project's folder
  bool InEditor = false;     // it has an editor tab
};

// The whole project file for a project saved as FileName (a full path).
std::string FormatProjectFile(const std::string& fileName, const std::vector<TQprjMember>& members,
                              const std::string& configFile);

// One source as it is read: the entry's number and its values ("\" already "/").
struct TQprjSource {
  int64_t Number = 0;
  std::string RelativeName;
  std::string View;
};

struct TQprjContent {
  int64_t Count = 0;                 // "PRJSRCFILECNT", 0 when absent or no number
  std::vector<TQprjSource> Sources;  // the numbers below Count that have an entry, ascending
  std::string ConfigFile;
};

// Names are matched ignoring case, the first line of a name counts, the value is all after
// the first "=". Only numbers that stand in the file are visited, so a wrong or huge count
// costs nothing; an entry with an empty value counts as absent.
TQprjContent ParseProjectFile(std::string_view text);
// Whether a source gets an editor tab: its view value is exactly "true", or empty.
inline bool QprjViewInEditor(std::string_view view) { return view.empty() || view == "true"; }

// Whether a file's text is a project file at all: text (no zero byte) with a
// "PRJVERSION=" line, its name in any letter case. A file that is not would open as an
// empty project.
bool IsProjectFileText(std::string_view text);

enum class TQprjRead { Ok, Missing, NotRegular, TooLarge, Unreadable, NotProject };
// Missing also for a folder: it is no project file to open. The reason of a failure in
// *Error when given.
TQprjRead ReadProjectFile(const std::string& path, TQprjContent& content, std::error_code* error = nullptr);

// The build configuration file that lies next to a project file: its extension ".tfcfg".
std::string ProjectConfigFileName(const std::string& projectFile);

// Recent projects, most recent first. Adds or moves FileName to the head; false (nothing
// changed) when it is the head already.
bool AddRecentProject(std::vector<std::string>& list, const std::string& fileName);
// Drops the entries Exists says no to, from the last to the first; true when any went.
bool PruneRecentProjects(std::vector<std::string>& list, const std::function<bool(const std::string&)>& exists);

// Prefix + Suffix, else Prefix + n + Suffix for the first n from 1, that no caption holds
// (ignoring case): a tab "renew.c" blocks "new.c" as well.
std::string UniqueCaptionName(const std::vector<std::string>& captions, std::string_view prefix,
                              std::string_view suffix);
// Whether Text holds Part with A-Z and a-z taken as the same.
bool ContainsTextCI(std::string_view text, std::string_view part);

// Path arithmetic on "/" paths, by the text alone (no link is resolved).
std::string ExtractFilePath(std::string_view path);   // up to and with the last "/"
// Absolute (against the working folder) with ".", ".." and repeated "/" folded away.
std::string ExpandFileName(std::string_view path);
// FileName relative to the folder Dir ("../" where it lies outside it); both expanded.
std::string ExtractRelativePath(std::string_view dir, std::string_view fileName);
