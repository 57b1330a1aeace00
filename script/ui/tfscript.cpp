// tfscript: runs a script on the command line as the program's script view does (see
// TF_ScriptCli.h for its options and output).
#include "TF_ScriptCli.h"

int main(int argc, char** argv) { return TfScriptMain(argc, argv); }
