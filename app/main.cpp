// Program entry: the application object, then the program's run.
#include "TF_Application.h"
#include "TF_Program.h"

int main(int argc, char** argv) {
  TApplication::CatchTerminationSignals();
  TApplication app(argc, argv);
  return RunProgram(app);
}
