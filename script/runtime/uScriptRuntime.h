// The script runtime module's core: what "ijl.so" does with an ExecScript call (see
// uScriptExec.h). One script at a time is loaded; calls into it may overlap.
#pragma once

#include <cstdint>
#include <string>

#include "uScriptExec.h"
#include "uVariant.h"

// ExecScript's work. LibraryFolder is where the script's function libraries are found
// (the module's own folder).
int32_t ExecScriptCall(TExecParam* param, int32_t size, const std::string& libraryFolder);

// A function's result as the host receives it: Null and Empty 0, True -1, False 0,
// numbers rounded half to even (32-bit unsigned ones keep their bits), anything else and
// numbers outside the 32-bit range 0.
int32_t ExecResultOf(const Variant& value);

