/*
 * Builds the table of C/C++ project settings once and registers it with a settings manager.
 */
#include "uCppSettings.h"

#include <string>

std::span<const TIniValueDef> CppSettings() {
  // The table keeps views of its default texts.
  static const std::string cppTemplate = DefaultCppTemplate(), makefile = DefaultMakefile(),
                           makeAll = DefaultMakeAllScript(), makeClean = DefaultMakeCleanScript(),
                           variables = DefaultVariables();
  // Function-local statics are initialised once, on the first call. The strings above are ready
  // before the table, whose string_view defaults point into them for the rest of the program.
  static const TIniValueDef table[] = {
      {kSetCppTemplate, ivtString, "CPPCONFIG", "CppTemplate", std::string_view(cppTemplate)},
      {kSetLastPrjFileName, ivtString, "DIRECTORY", "LastPrjFileName", ""},
      {kSetRecentProjects, ivtString, "DIRECTORY", "RecentProjects", ""},
      {kSetAvrPath, ivtString, "CPPCONFIG", "AvrPath", "/usr"},
      {kSetMakefile, ivtString, "CPPCONFIG", "Makefile", std::string_view(makefile)},
      {kSetMakeAll, ivtString, "CPPCONFIG", "MakeAll", std::string_view(makeAll)},
      {kSetMakeClean, ivtString, "CPPCONFIG", "MakeClean", std::string_view(makeClean)},
      {kSetVariables, ivtString, "CPPCONFIG", "Variables", std::string_view(variables)},
      {kSetConfigFile, ivtString, "CPPCONFIG", "ConfigFile", ""},
      {kSetExecTimeout, ivtInteger, "CPPCONFIG", "ExecTimeout", int32_t{40}, {kMinExecTimeout, kMaxExecTimeout}},
      {kSetAutoClose, ivtBoolean, "CPPCONFIG", "DlgCompileAutoClose", false},
      {kSetConfigActiveTab, ivtInteger, "CONF", "ActiveTab", int32_t{0}, {0, kConfigPageCount - 1}},
  };
  // The span views the static array, so it stays valid after the call.
  return table;
}

// Registers every row of the table and returns RegisterValues's result.
HRESULT RegisterCppSettings(IIniFileManager* ini) { return RegisterValues(ini, CppSettings()); }
