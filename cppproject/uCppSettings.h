// The C/C++ project's settings in one table: the project's (32-34), the build's (48-55)
// and the configuration dialog's (64). The project registers them all at its
// LoadSettings; the build, the dialog and the view only read and write them.
#pragma once

#include <cstdint>
#include <span>

#include "uCppBuild.h"
#include "uCppProjectFile.h"
#include "uIniFile.h"

// The page the configuration dialog shows first, one of its six.
inline constexpr int32_t kSetConfigActiveTab = 64;
inline constexpr int32_t kConfigPageCount = 6;

// The make time-out in seconds that the configuration dialog offers.
inline constexpr int32_t kMinExecTimeout = 20, kMaxExecTimeout = 600;

std::span<const TIniValueDef> CppSettings();
HRESULT RegisterCppSettings(IIniFileManager* ini);
