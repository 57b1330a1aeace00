// The form layer's module "tfscriptforms.so": tfscript hands it the runs that need
// windows.
#include "TF_ScriptCli.h"

extern "C" __attribute__((visibility("default"))) int TfScriptFormsMain(int argc, char** argv) {
  return TfScriptFormsRun(argc, argv);
}
