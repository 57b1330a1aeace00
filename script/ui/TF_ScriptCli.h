// tfscript's form layer: the runs that need windows (a form, clicks on it, message
// boxes that ask the user) as the program's script bubble makes them, on the platform of
// the windows (offscreen without a display). tfscript (uScriptCli.h) loads it as the
// module "tfscriptforms.so" for such runs and hands it its whole command line.
#pragma once

#include "uScriptCli.h"

// The whole command line, as TfScriptMain takes it; the module's entry
// "TfScriptFormsMain" runs it.
int TfScriptFormsRun(int argc, char** argv);
