// The main window's C/C++ view: project tree, file tabs, the source editor and its
// search bar, the build configuration box and the file, project and build actions.
#pragma once

#include <memory>

#include "TF_ViewPart.h"

std::unique_ptr<TViewPart> NewCppViewPart();

// The log line of the first request to close during a build (a session's end): make is
// let finish, and a second request stops it.
inline constexpr char kCloseWaitsForBuildText[] =
    "Tarvo Flash closes when the build has finished. Asked to close again, it stops make.";
