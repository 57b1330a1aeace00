#include "TF_ScriptView.h"

// The program's script bubble joins the view here once the script host is in the program.
std::unique_ptr<TScriptViewBubble> NewProgramScriptBubble(IProjectSink*) { return nullptr; }
