// The main window's C/C++ view: project tree, file tabs, the source editor and its
// search bar, the build configuration box and the file, project and build actions.
#pragma once

#include <memory>

#include "TF_ViewPart.h"

std::unique_ptr<TViewPart> NewCppViewPart();
