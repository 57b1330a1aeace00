// A flash runs inside the Flash action's handler and keeps the window alive by pumping
// its events from inside the driver. A dialog's own event loop opened meanwhile would
// nest in that pump and hold the flash, page by page, until the dialog closed; so the
// dialogs a user opens go through ShowModal, and context menus open with popup().
#pragma once

#include <functional>
#include <string>

class QDialog;

// Held for the length of a run that pumps the window's events from inside its own call;
// tell puts in the log a line on a dialog that did not open because of the run.
class TPumpedRun {
 public:
  explicit TPumpedRun(std::function<void(const std::string& line)> tell);
  ~TPumpedRun();
  TPumpedRun(const TPumpedRun&) = delete;
  TPumpedRun& operator=(const TPumpedRun&) = delete;
};

bool RunPumps();

// A dialog whose caller needs its answer before it goes on cannot open while a run
// pumps: true then, and the run's owner says so.
bool RefusedWhileRunPumps(const std::string& title);

// A question asked while a run pumps is not shown: the run's owner says that it was
// answered (answer: the button's name) without the user.
void AnsweredWhileRunPumps(const std::string& question, const std::string& answer);

// Shows dlg (made with new, with a parent) and hands its result to done, then deletes
// it. While a run pumps, the dialog is window-modal and this returns at once; else the
// dialog runs its own loop and done has run when this returns.
void ShowModal(QDialog* dlg, std::function<void(int result)> done);
