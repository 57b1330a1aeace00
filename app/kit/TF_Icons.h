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
  ikFind,
};

QIcon MakeIcon(TIconKind kind);

class QPainter;
class QRectF;
// The program's lightning bolt, filling box: the flash pictures and the about picture.
void PaintBolt(QPainter& p, const QRectF& box, double penWidth);

class QToolBar;
// Buttons whose action's caption is just the action's name show their picture alone, with
// the hint as tool-tip (a word of our own where the action has no hint).
void ShowNameCaptionsAsIcons(QToolBar* bar);
