// Every message box of the program goes through MessageDlg, so that one hook can answer
// them (tests do, instead of a user).
#pragma once

#include <functional>
#include <string>

class QMessageBox;
class QWidget;

enum TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation };

enum TMsgDlgBtn : unsigned { mbYes = 1, mbNo = 2, mbOK = 4, mbCancel = 8 };
inline constexpr unsigned mbYesNo = mbYes | mbNo;
inline constexpr unsigned mbYesNoCancel = mbYes | mbNo | mbCancel;

enum TModalResult { mrNone = 0, mrOk = 1, mrCancel = 2, mrYes = 6, mrNo = 7 };

struct TMessageRequest {
  std::string Text;
  std::string Title;  // empty: the type's own title
  TMsgDlgType Type = mtInformation;
  unsigned Buttons = mbOK;
  unsigned DefaultButton = 0;  // the one Return presses; 0: the first of Buttons
};

// Shows a modal message box and returns the mr* value of the button chosen; closing the
// box without a button gives mrCancel when there is a Cancel button, else mrNo or mrOk.
// DefaultButton (an mb* of Buttons) is the one Return presses; 0: the first of them.
int MessageDlg(QWidget* parent, const std::string& text, TMsgDlgType type, unsigned buttons,
               const std::string& title = {}, unsigned defaultButton = 0);

// The same box without a loop of its own: it opens window-modal over Parent and returns
// at once, and Done gets the result once the box is answered (a box that goes with
// Parent unanswered tells nothing). So a job whose wait is below the caller goes on
// while the box waits. A hook answers at once, before the call returns, and no box is
// made (null).
QMessageBox* OpenMessageDlg(QWidget* parent, const std::string& text, TMsgDlgType type, unsigned buttons,
                            std::function<void(int result)> done, const std::string& title = {});

// Sends the active modal window away as its Cancel or close button would (a modal loop on
// the stack returns); false when no modal window is open.
bool CloseActiveModal();

// Replaces the box by a function; returns the previous hook (empty: the real box).
using TMessageHook = std::function<int(const TMessageRequest&)>;
TMessageHook SetMessageHook(TMessageHook hook);
