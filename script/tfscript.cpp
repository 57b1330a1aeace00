// tfscript: runs a script on the command line as the program's script view does (see
// uScriptCli.h for its options and output).
#include "uScriptCli.h"

int main(int argc, char** argv) { return TfScriptMain(argc, argv); }
