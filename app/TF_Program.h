// The program's run on its application object: the main window, the build progress
// window, the message loop, and the end, when the main window closes or a signal comes.
#pragma once

#include <functional>

#include "TF_FormMain.h"

class TApplication;

struct TProgramOptions {
  TFormMainOptions Window;
  // Called once the main window is on screen, before the message loop runs.
  std::function<void(TFormMain&)> OnShown;
};

// Runs the program until it ends; the process's exit code. The settings are written as
// the main window goes, however the run ended.
int RunProgram(TApplication& app, TProgramOptions options = {});
