// The main window's script view: the script and form editor with its two tabs and the
// actions that load, save, run, stop and search a script bubble.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ComBase.h"
#include "TF_ViewPart.h"

class QsciScintilla;
class QTabBar;
class QWidget;

// What the view needs of the script bubble; the program's bubble behind it, a fake in
// the view's tests.
class TScriptViewBubble {
 public:
  virtual ~TScriptViewBubble() = default;
  // Both set the modified flag when the text differs from the one held.
  virtual void SetScriptText(std::u16string_view text) = 0;
  virtual std::u16string GetScriptText() const = 0;
  virtual void SetUiText(std::u16string_view text) = 0;
  virtual std::u16string UiText() const = 0;
  // The file last loaded or saved; empty before.
  virtual std::string FileName() const = 0;
  virtual bool Modified() const = 0;
  virtual void SetModified(bool modified) = 0;
  // 0 = done.
  virtual HRESULT LoadFromFile(const std::string& file) = 0;
  virtual HRESULT SaveToFile(const std::string& file) = 0;
  virtual HRESULT Compile() = 0;
  // The script's line (from 1) that the last Compile failed at; 0 for none.
  virtual int32_t CompileErrorLine() const { return 0; }
  virtual HRESULT Execute() = 0;
  // A run goes on or its form is open; RequestStop ends both.
  virtual bool IsRunning() const = 0;
  virtual void RequestStop() = 0;
  // What changes the run's state outside the view's own calls: a form event's call into
  // the module begins (true) or has ended (false); the form has closed.
  // EventsHeldBy names the job that a form event must wait for ("flash", "build"), empty
  // for none.
  struct TActivity {
    std::function<void(bool begins)> EventCall;
    std::function<void()> FormClosed;
    std::function<std::string()> EventsHeldBy;
  };
  virtual void Follow(TActivity activity) { (void)activity; }
  // The form events held while a job ran: whether there are any, and running them.
  virtual bool HasHeldEvents() const { return false; }
  virtual void RunHeldEvents() {}
  // The window that the script's form opens over.
  virtual void SetFormAnchor(QWidget* window) { (void)window; }
};

enum class TScriptFileDialog { Open, Save };

struct TScriptViewSeams {
  // Makes the view's bubble with the window's project sink; unset: the program's bubble.
  // A view without a bubble keeps its editor but cannot load, save or run.
  std::function<std::unique_ptr<TScriptViewBubble>(IProjectSink* sink)> NewBubble;
  // The open and save dialogs for "*.psb": the chosen file, empty when cancelled.
  // Unset: the platform's file dialogs.
  std::function<std::string(QWidget* parent, TScriptFileDialog kind, const std::string& dir,
                            const std::string& file)>
      ChooseFile;
};

std::unique_ptr<TViewPart> NewScriptViewPart();
std::unique_ptr<TViewPart> NewScriptViewPartWith(TScriptViewSeams seams);

// The script shown on first use: reads the robot's answer to a few bytes sent at 2400
// baud once the user agrees.
const std::string& DefaultScriptText();

// The program's bubble as the view sees it; null when the program has none.
std::unique_ptr<TScriptViewBubble> NewProgramScriptBubble(IProjectSink* sink);

// ---------------------------------------------------------------------------------------
// Code templates of the script editor (Ctrl+J after a template's name).

struct TCodeTemplate {
  std::string Name;
  std::string Description;
  std::string Body;  // lines joined by "\n"; one '|' marks the caret
};

// Template list: a line "[name | description]" starts a template, the lines up to the
// next such line are its body.
std::vector<TCodeTemplate> ParseCodeTemplates(const std::vector<std::string>& lines);
const std::vector<std::string>& ScriptTemplateLines();

struct TTemplateExpansion {
  std::string Text;   // the body, continuation lines indented to the name's column
  size_t Caret = 0;   // byte offset of the caret in Text
};
// Expands Body for a name that starts at Column; the bar is removed (no bar: caret at
// the end).
TTemplateExpansion ExpandCodeTemplate(const std::string& body, int column);

// Finds the template named by the word that ends at Caret in Line (names compare
// without case); null when none. WordStart receives where the word begins.
const TCodeTemplate* TemplateAtCaret(const std::vector<TCodeTemplate>& templates, std::string_view line,
                                     size_t caret, size_t* wordStart);

// Each line's trailing blanks and tabs removed.
std::string TrimTrailingBlanks(std::string_view text);
