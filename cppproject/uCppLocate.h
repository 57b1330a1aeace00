// Where the C/C++ view's jumps land: the file and line a build message names, the HEX
// file a build made, the file an include in angle brackets names under the tool chain.
#pragma once

#include <string>
#include <string_view>

// A build message line "file:line: error: text" as the jump reads it.
struct TMessageLine {
  bool Counts = false;  // its third field is "error" or "fatal error" (or "warning" when
                        // asked for), or it is the linker's error
  bool Parsed = false;  // a file name and a line number were found
  std::string FileName;
  int Line = 0;  // 1-based, as make prints it
};
// Only the third field is judged ignoring case: the file name keeps its spelling.
TMessageLine ParseMessageLine(std::string_view line, bool withWarnings);
// The full name of a message's file: "/" and "\\\\" start an absolute name, anything else
// is taken relative to ProjectDir.
std::string MessageFileName(const std::string& name, const std::string& projectDir);

// The HEX file a build made in ProjectDir: <ProjectName>.hex when it is a regular file,
// else the first regular "*.hex" by name; empty when there is none.
std::string BuiltHexFile(const std::string& projectDir, const std::string& projectName);

// The file an include in angle brackets ("avr/io.h") names under the tool chain folder
// AvrPath: its include folders first, then the rest of the folder sorted by name,
// following no links and skipping what cannot be read. A name with a folder part takes
// the first file whose path ends in that part; without one, or when none does, the
// first file of that name. Empty when there is none.
std::string FindAngleInclude(const std::string& avrPath, const std::string& name);
