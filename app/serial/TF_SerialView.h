// The main window's data terminal and bit oscilloscope: the two views on the one serial
// port, their actions and their settings.
#pragma once

#include <memory>

#include "TF_ViewPart.h"

std::unique_ptr<TViewPart> NewSerialViewPart();
