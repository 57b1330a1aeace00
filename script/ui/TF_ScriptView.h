// The main window's script view: the script and form editor with its two tabs and the
// actions that load, save, run and search a script bubble.
#pragma once

#include <memory>

#include "TF_ViewPart.h"

std::unique_ptr<TViewPart> NewScriptViewPart();
