// Every message box of the program goes through MessageDlg, so that one hook can answer
// them (tests do, instead of a user).
#pragma once

#include <functional>
#include <string>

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

// Sends the active modal window away as its Cancel or close button would (a modal loop on
// the stack returns); false when no modal window is open.
bool CloseActiveModal();

// Replaces the box by a function; returns the previous hook (empty: the real box).
using TMessageHook = std::function<int(const TMessageRequest&)>;
TMessageHook SetMessageHook(TMessageHook hook);
