// The toolbar pictures, drawn at run time so that they are sharp at every size and need
// no image files beside the program.
#pragma once

#include <QIcon>

enum TIconKind {
  ikFlash,
  ikBreak,
  ikDifferential,
  ikFlashConfig,
  ikCppEdit,
  ikTerminal,
  ikScope,
  ikScript,
  ikCppConfig,
  ikClearMemo,
  ikAbout,
  ikHistory,
  ikOpen,
  ikSave,
  ikNew,
  ikProgram,
};

QIcon MakeIcon(TIconKind kind);
