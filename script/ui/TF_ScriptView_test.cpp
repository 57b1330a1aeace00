/*
 * Tests the script view and its helpers. The template parser, expander and word lookup, blank
 * trimming and the default script are tested as plain functions. The view itself runs inside a
 * TFakeViewPartHost: the ScriptView fixture builds it through seams, so each new view gets a
 * TFakeBubble whose TState the test shares. File dialogs answer from the Choices queue and log
 * each request in Chooser. Tests drive the view with host actions, tab switches and keystrokes,
 * then check the fake's call log, the editor's text and caret, and the boxes recorded by
 * TMessageAnswers. One test uses the program's bubble and compiler instead of the fake, to check
 * where compile errors are marked.
 */
#include "TF_ScriptView.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QTabBar>
#include <QTimer>
#include <QToolBar>
#include <QtTest/QTest>
#include <Qsci/qscilexerpascal.h>
#include <Qsci/qscilexerxml.h>
#include <Qsci/qsciscintilla.h>

#include "TF_Application_testutil.h"
#include "TF_Colors.h"
#include "TF_CppProject_TLB.h"
#include "TF_FormSearch.h"
#include "TF_ScriptView_testutil.h"
#include "TF_ViewPart_testutil.h"
#include "WideString.h"

// ---------------------------------------------------------------------------------------
// Templates and text helpers

TEST(ScriptTemplates, TheListGivesOneIfThenElseTemplate) {
  // The shipped template list must parse to exactly one template, and the single bar in its body
  // sits where the condition is typed.
  const auto t = ParseCodeTemplates(ScriptTemplateLines());
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].Name, "ifeb");
  EXPECT_EQ(t[0].Description, "if then else");
  EXPECT_EQ(t[0].Body, "if | then\nbegin\n\nend\nelse\nbegin\n\nend;");
}

TEST(ScriptTemplates, ParsingKeepsBodiesApartAndIgnoresLinesBeforeTheFirstHead) {
  // "stray" comes before any head and is dropped. "[b]" has no bar, so its description is empty,
  // and the empty line after "y" survives as a trailing "\n" in its body. "[c|]" is the last head
  // with no lines after it, so its body is empty.
  const auto t = ParseCodeTemplates({"stray", "[a | first]", "x|", "[b]", "y", "", "[c|]"});
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].Name, "a");
  EXPECT_EQ(t[0].Body, "x|");
  EXPECT_EQ(t[1].Name, "b");
  EXPECT_EQ(t[1].Description, "");
  EXPECT_EQ(t[1].Body, "y\n");
  EXPECT_EQ(t[2].Name, "c");
  EXPECT_EQ(t[2].Body, "");
}

// Example from the third case: "a\nb|c" expanded at column 2 becomes "a\n  bc", and the caret is
// at offset 5, just after "a\n  b". Without a bar, as in "no bar\n here", the caret is the text's
// full length, 12. In the last case the caret's line gets its indent although it is empty: 9 is
// the length of "a\n\n  b\n  ".
TEST(ScriptTemplates, ExpansionIndentsContinuationLinesAndPlacesTheCaret) {
  struct Case {
    const char* body;
    int column;
    const char* text;
    size_t caret;
  } cases[] = {
      {"if | then\nbegin\nend;", 0, "if  then\nbegin\nend;", 3},
      {"if | then\nbegin\nend;", 4, "if  then\n    begin\n    end;", 3},
      {"a\nb|c", 2, "a\n  bc", 5},
      {"no bar\nhere", 1, "no bar\n here", 12},
      {"x|y|z", 0, "xy|z", 1},  // only the first bar is the caret
      {"a\n\nb\n|", 2, "a\n\n  b\n  ", 9},  // empty lines stay empty, the caret's line not
  };
  for (const Case& c : cases) {
    const TTemplateExpansion e = ExpandCodeTemplate(c.body, c.column);
    EXPECT_EQ(e.Text, c.text) << c.body;
    EXPECT_EQ(e.Caret, c.caret) << c.body;
  }
}

TEST(ScriptTemplates, TheWordBeforeTheCaretNamesTheTemplate) {
  // The word must end at the caret and start after a non-word character. "xifeb" is one longer
  // word and "ifeb " has an empty word at caret 5, so neither matches. "IFEB" matches without case
  // at start 5, and caret 99, past the end of "ifeb", still finds the word at 0.
  const auto t = ParseCodeTemplates(ScriptTemplateLines());
  struct Case {
    const char* line;
    size_t caret;
    bool found;
    size_t start;
  } cases[] = {
      {"ifeb", 4, true, 0},      {"    ifeb", 8, true, 4}, {"x := IFEB", 9, true, 5},
      {"ifeb more", 4, true, 0}, {"xifeb", 5, false, 0},   {"ifeb ", 5, false, 0},
      {"ife", 3, false, 0},      {"", 0, false, 0},        {"ifeb", 99, true, 0},
  };
  for (const Case& c : cases) {
    // Start is preset to a value that no case expects, so a found template that left WordStart
    // unset would fail the check.
    size_t start = 1234;
    const TCodeTemplate* found = TemplateAtCaret(t, c.line, c.caret, &start);
    EXPECT_EQ(found != nullptr, c.found) << c.line;
    if (found) {
      EXPECT_EQ(start, c.start) << c.line;
    }
  }
}

TEST(ScriptText, TrailingBlanksGoFromEveryLine) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"a  \nb\t \n  c", "a\nb\n  c"},
      {"x \r\ny  ", "x\r\ny"},
      {"   \n\n", "\n\n"},
      {"'a  b'", "'a  b'"},
  };
  // In "x \r\ny  " the blank before "\r\n" goes but the line break stays whole; the blanks inside
  // the quoted "'a  b'" stay because they are not at a line's end.
  for (const Case& c : cases) EXPECT_EQ(TrimTrailingBlanks(c.in), c.out) << c.in;
}

TEST(ScriptText, TheDefaultScriptIsTheOneLineScriptWithItsLineBreaks) {
  // The test removes every '\n' from DefaultScriptText and compares the result with this one-line
  // form, so the line breaks are the only thing the two may differ in.
  const std::string oneLine =
      "uses  ScrStandard;function main():integer;begin  Status(#13#10'Start of script'#13#10);  "
      "//CreateButton('Button1', 5, 5, 20, 15, 'OnButton1Click')  if (MessageBox(0, 'Query', 'Write com', "
      "MB_YESNO or MB_TOPMOST) = IDYES) then  begin    ComOpen(br2400, db8, paNone, sb1);    "
      "ComWrite(#27#30#30#4#14#1#32#33#34#37);    sTxt := ComRead();  end;  Status('End of script'#13#10);  "
      "result := 0;end;";
  // Pins the literal at 391 bytes, so an edit to one of the concatenated pieces fails here and not
  // only in the comparison below.
  ASSERT_EQ(oneLine.size(), 391u);
  std::string joined;
  for (char c : DefaultScriptText())
    if (c != '\n') joined += c;
  EXPECT_EQ(joined, oneLine);
  // The comment ends at its own line: the code after it is code again.
  const std::string& text = DefaultScriptText();
  // A "//" comment runs to its line's end, so if the default script had no break after the
  // comment, the if statement after it would be commented out. The check ends the comment exactly
  // at its closing parenthesis.
  const size_t comment = text.find("//");
  ASSERT_NE(comment, std::string::npos);
  EXPECT_EQ(text.substr(comment, text.find('\n', comment) - comment),
            "//CreateButton('Button1', 5, 5, 20, 15, 'OnButton1Click')");
  // Trimming changes nothing, which shows that no line of the default script ends in blanks.
  EXPECT_EQ(TrimTrailingBlanks(text), text);
}

// ---------------------------------------------------------------------------------------
// The view in a stand-in window

namespace {

// Each test gets a fresh TDataHome and a view built by Start. Every call to NewBubble replaces
// state, so state always belongs to the newest view's bubble.
class ScriptView : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }

  void Start() {
    // The old host is destroyed before the new view is built, so two views never exist at once.
    host.reset();
    TScriptViewSeams seams;
    // The host calls this while it builds the view, so state is already set when Start uses it a
    // few lines below.
    seams.NewBubble = [this](IProjectSink*) -> std::unique_ptr<TScriptViewBubble> {
      state = std::make_shared<TFakeBubble::TState>();
      return std::make_unique<TFakeBubble>(state);
    };
    seams.ChooseFile = [this](QWidget*, TScriptFileDialog kind, const std::string& dir, const std::string& file) {
      // Each dialog request is logged. With Choices empty the dialog acts as cancelled by
      // returning an empty name; otherwise the front choice is used up.
      Chooser.push_back({kind, dir, file});
      if (Choices.empty()) return std::string();
      std::string f = Choices.front();
      Choices.erase(Choices.begin());
      return f;
    };
    host = std::make_unique<TFakeViewPartHost>(NewScriptViewPartWith(std::move(seams)));
    state->Host = host.get();
    // The editor and tab bar are found by object name, so renaming either widget fails every
    // fixture test here.
    editor = host->Window()->findChild<QsciScintilla*>("ScriptEditor");
    tabs = host->Window()->findChild<QTabBar*>("AdvTabSetVelkor");
    ASSERT_NE(editor, nullptr);
    ASSERT_NE(tabs, nullptr);
  }
  // Closes the stand-in window as the program does: settings saved, then destruction.
  void Restart() {
    // Settings are saved before destruction, so the next Start reads what this view stored, which
    // the test for the last bubble relies on.
    host->SaveSettings();
    host->Destroy();
    Start();
  }
  std::string EditorText() const { return editor->text().toStdString(); }
  // The text the fake bubble holds, not the editor's. The two differ until the view stores the
  // editor text, for example on a run or a tab switch.
  std::string Script() const { return QString::fromStdU16String(state->Script).toStdString(); }
  std::pair<int, int> Caret() const {
    int l, i;
    editor->getCursorPosition(&l, &i);
    return {l, i};
  }
  // Writes a file in the fake bubble's format under the data home root and returns its full path,
  // ready to put into Choices.
  std::string WriteBubble(const std::string& name, const std::string& script, const std::string& ui) {
    const std::string path = home.Root() / name;
    WriteFile(path, FakeBubbleFile(script, ui));
    return path;
  }

  struct TChoice {
    TScriptFileDialog Kind;
    std::string Dir, File;
  };
  TDataHome home;
  std::vector<std::string> Choices;
  std::vector<TChoice> Chooser;
  std::shared_ptr<TFakeBubble::TState> state;
  std::unique_ptr<TFakeViewPartHost> host;
  QsciScintilla* editor = nullptr;
  QTabBar* tabs = nullptr;
};

// The save question was asked once, with Answer; none when Answer is mrNone.
void ExpectSaveQuestion(const TMessageAnswers& answers, int answer) {
  // mrNone stands for no box at all, so any recorded question fails.
  if (answer == mrNone) {
    EXPECT_TRUE(answers.Asked().empty());
    return;
  }
  ASSERT_EQ(answers.Asked().size(), 1u);
  EXPECT_EQ(answers.Asked()[0].Text, "Save Velkor script?");
  EXPECT_EQ(answers.Asked()[0].Type, mtConfirmation);
  EXPECT_EQ(answers.Asked()[0].Buttons, mbYesNoCancel);
}

}  // namespace

// Toolbar order and tab captions, with their padding spaces, are compared literally; Stop starts
// disabled because nothing runs yet.
TEST_F(ScriptView, PanelHoldsTheToolbarTabsAndEditor) {
  auto* tb = host->Window()->findChild<QToolBar*>("tbScript");
  ASSERT_NE(tb, nullptr);
  QStringList names;
  for (QAction* a : tb->actions()) names << a->objectName();
  EXPECT_EQ(names.join(","), "acScrLoadBubble,acScrSaveBubble,acScrExec,acScrFind,acScrStop");
  ASSERT_EQ(tabs->count(), 2);
  EXPECT_EQ(tabs->tabText(0), " Script ");
  EXPECT_EQ(tabs->tabText(1), " UI Form ");
  EXPECT_EQ(tabs->currentIndex(), 0);
  EXPECT_EQ(host->Window()->findChild<QWidget*>("pnlScrStrip")->width(), 24);
  EXPECT_TRUE(host->Action(acScrExec)->isEnabled());
  EXPECT_FALSE(host->Action(acScrStop)->isEnabled());
}

TEST_F(ScriptView, EditorAndHighlightersTakeTheirColours) {
  EXPECT_EQ(editor->paper(), QColor(Qt::black));
  auto* script = qobject_cast<QsciLexerPascal*>(editor->lexer());
  ASSERT_NE(script, nullptr);
  struct Case {
    int style;
    int32_t bgr;
  };
  for (Case c : {Case{QsciLexerPascal::Keyword, 0xFF00}, Case{QsciLexerPascal::Comment, 0x808080},
                 Case{QsciLexerPascal::CommentLine, 0x808080}, Case{QsciLexerPascal::PreProcessor, 0x8080},
                 Case{QsciLexerPascal::Identifier, 0xF0FBFF}, Case{QsciLexerPascal::Number, 0xFF0000},
                 Case{QsciLexerPascal::HexNumber, 0xFF0000}, Case{QsciLexerPascal::SingleQuotedString, 0xFFFF},
                 Case{QsciLexerPascal::Character, 0xFFFF}, Case{QsciLexerPascal::Operator, 0xFFFF00},
                 Case{QsciLexerPascal::Asm, 0xFF00}}) {
    // Expected colours are given as BGR numbers and turned into QColor by ColorFromBgr. Every
    // style must also have black paper.
    EXPECT_EQ(script->color(c.style), ColorFromBgr(c.bgr)) << c.style;
    EXPECT_EQ(script->paper(c.style), QColor(Qt::black)) << c.style;
  }
  // Switching to the second tab replaces the lexer with an XML lexer, so the markup styles are
  // read from a different object.
  tabs->setCurrentIndex(1);
  auto* markup = qobject_cast<QsciLexerXML*>(editor->lexer());
  ASSERT_NE(markup, nullptr);
  for (Case c : {Case{QsciLexerHTML::Tag, 0xC0C0C0}, Case{QsciLexerHTML::Attribute, 0xFFFF00},
                 Case{QsciLexerHTML::HTMLDoubleQuotedString, 0xFF00}, Case{QsciLexerHTML::Default, 0xFFFF},
                 Case{QsciLexerHTML::CDATA, 0xFF00}, Case{QsciLexerHTML::Entity, 0xFF00},
                 Case{QsciLexerHTML::XMLStart, 0xFF00}, Case{QsciLexerHTML::HTMLComment, 0x808080},
                 Case{QsciLexerHTML::SGMLDefault, 0xFF0000}, Case{QsciLexerHTML::OtherInTag, 0xFFFF00}}) {
    EXPECT_EQ(markup->color(c.style), ColorFromBgr(c.bgr)) << c.style;
    EXPECT_EQ(markup->paper(c.style), QColor(Qt::black)) << c.style;
  }
}

// At first the default script lives only in the editor. The bubble's text stays empty and
// unmodified until a run stores it.
TEST_F(ScriptView, FirstStartShowsTheDefaultScriptAndRunStoresItFirst) {
  EXPECT_EQ(EditorText(), DefaultScriptText());
  EXPECT_TRUE(state->Script.empty());  // the editor only
  EXPECT_FALSE(state->Modified);
  ASSERT_TRUE(host->Execute(acScrExec));
  EXPECT_EQ(Script(), DefaultScriptText());
  ASSERT_GE(state->Calls.size(), 3u);
  // The last three calls give the order a run needs: the text is stored, then compiled, then
  // executed.
  EXPECT_EQ(state->Calls[state->Calls.size() - 3], "SetScriptText");
  EXPECT_EQ(state->Calls[state->Calls.size() - 2], "Compile");
  EXPECT_EQ(state->Calls.back(), "Execute");
  // RunningDuringExecute records that the view reported a run while Execute was under way. After
  // Execute returns, the host sees no script running.
  EXPECT_TRUE(state->RunningDuringExecute);  // a second run is refused meanwhile
  EXPECT_FALSE(host->IsRunning(rkScript));
}

TEST_F(ScriptView, AScriptThatDoesNotCompileIsNotRun) {
  // With a failing compile Execute is never called, so Compile stays the last call in the log.
  state->CompileResult = E_FAIL;
  host->Execute(acScrExec);
  EXPECT_EQ(state->Calls.back(), "Compile");
}

namespace {

// Project sink that appends all text added to it to Log, so the test can search the compiler's
// messages; its other callbacks do nothing.
class TLogSink final : public TComObjectNoRef<IProjectSink> {
 public:
  void Notify(int32_t) override {}
  void AddText(BSTR text, int32_t) override { Log += BstrToUtf8(text); }
  void Idle() override {}
  std::string Log;
};

// A line counts as marked when any position in it has any indicator set: SCI_INDICATORALLONFOR
// returns a bit mask of a position's indicators, 0 for none.
bool LineMarked(QsciScintilla& editor, int line) {
  const long start = editor.positionFromLineIndex(line, 0);
  for (long p = start; p < start + editor.lineLength(line); ++p)
    if (editor.SendScintilla(QsciScintillaBase::SCI_INDICATORALLONFOR, static_cast<unsigned long>(p)) != 0)
      return true;
  return false;
}

}  // namespace

// The program's bubble and its compiler behind the view: the red underline and the
// caret go to the line where the compiler found the error, and only there.
TEST(ScriptViewCompile, TheErrorIsMarkedOnTheLineItWasFoundAt) {
  TDataHome home;
  TLogSink sink;
  TScriptViewSeams seams;
  seams.NewBubble = [&](IProjectSink*) { return NewProgramScriptBubble(&sink); };
  TFakeViewPartHost host(NewScriptViewPartWith(std::move(seams)));
  auto* editor = host.Window()->findChild<QsciScintilla*>("ScriptEditor");
  ASSERT_NE(editor, nullptr);
  const std::string head = "function main(): integer;\nbegin\n  a := 1;\n  b := 2;\n";
  struct Case {
    std::string script;
    int line;  // from 1
    std::string message;
  };
  const Case cases[] = {
      {head + "  x := 3 +;\n  result := 0;\nend;\n", 5, "at token \"result\" stream pos 66  in line 6"},
      {head + "  x := 3 +;\n\n  // why\n  result := 0;\nend;\n", 5, "in line 7"},
      {head + "  x := ;\n  result := 0;\nend;\n", 5, "at token \";\" stream pos 59  in line 5"},
      {head + "  result := 0;\n  x := 3 +;", 6, "in line 6"},
      {"function main(): integer; begin x := 3 +;\n  result := 0; end;\n", 1, "in line 2"},
  };
  for (const Case& c : cases) {
    sink.Log.clear();
    editor->setText(QString::fromStdString(c.script));
    // The caret starts on the last line, so finding it on the fault's line shows that the view
    // moved it there.
    editor->setCursorPosition(editor->lines() - 1, 0);
    host.Execute(acScrExec);
    EXPECT_NE(sink.Log.find(c.message), std::string::npos) << sink.Log;
    // Where the message names a later line, the log says where the mark is.
    const std::string told = "The fault was found in line " + std::to_string(c.line) + ", where it is marked.\r\n";
    // apart is true only when the message names a line other than the marked one. Only then must
    // the log carry the extra line that says where the mark is.
    const bool apart = c.message.find("in line " + std::to_string(c.line)) == std::string::npos;
    EXPECT_EQ(sink.Log.find(told) != std::string::npos, apart) << sink.Log;
    EXPECT_EQ(sink.Log.find("The fault was found") != std::string::npos, apart) << sink.Log;
    int line = -1, index = -1;
    editor->getCursorPosition(&line, &index);
    EXPECT_EQ(line, c.line - 1) << c.script;
    // Every line is checked, so a mark left on a second line, or one left from the previous case,
    // fails.
    for (int l = 0; l < editor->lines(); ++l) EXPECT_EQ(LineMarked(*editor, l), l == c.line - 1) << c.script << l;
  }
}

// Each tab keeps its own text, caret and first visible line. A switch stores the text of the tab
// being left in the bubble and brings back what the other tab had.
TEST_F(ScriptView, TabsKeepTheirOwnTextCaretAndTopLine) {
  std::string script, markup = "<form>\n";
  for (int i = 0; i < 300; ++i) script += "  Status('line " + std::to_string(i) + "');\n";
  for (int i = 0; i < 200; ++i) markup += "  <label id=\"l" + std::to_string(i) + "\"/>\n";
  markup += "</form>";
  editor->setText(QString::fromStdString(script));
  editor->setCursorPosition(150, 7);
  editor->setFirstVisibleLine(140);

  tabs->setCurrentIndex(1);
  EXPECT_EQ(Script(), script);
  // The form tab starts empty with the caret at the origin, because the bubble holds no form text
  // yet.
  EXPECT_TRUE(EditorText().empty());
  EXPECT_EQ(Caret(), std::make_pair(0, 0));
  EXPECT_TRUE(state->Modified);  // what changed on the tab left stays changed
  editor->setText(QString::fromStdString(markup));
  editor->setCursorPosition(90, 3);
  editor->setFirstVisibleLine(80);

  tabs->setCurrentIndex(0);
  EXPECT_EQ(QString::fromStdU16String(state->Ui).toStdString(), markup);
  EXPECT_EQ(EditorText(), script);
  EXPECT_EQ(Caret(), std::make_pair(150, 7));
  EXPECT_EQ(editor->firstVisibleLine(), 140);
  // Back on the script tab, the Pascal lexer returns as well.
  EXPECT_NE(qobject_cast<QsciLexerPascal*>(editor->lexer()), nullptr);

  tabs->setCurrentIndex(1);
  EXPECT_EQ(EditorText(), markup);
  EXPECT_EQ(Caret(), std::make_pair(90, 3));
  EXPECT_EQ(editor->firstVisibleLine(), 80);
}

TEST_F(ScriptView, LoadShowsTheBubbleOrSaysItCouldNot) {
  const std::string good = WriteBubble("sub/good.psb", "function main():integer;\nbegin\nend;", "<form/>");
  // The first choice does not exist, so the first load shows an error box and keeps the default
  // script. The second choice loads.
  Choices = {home.Root() / "missing.psb", good};
  TMessageAnswers answers;
  host->Execute(acScrLoadBubble);
  ASSERT_EQ(answers.Asked().size(), 1u);
  EXPECT_EQ(answers.Asked()[0].Text, "Could not load script bubble!");
  EXPECT_EQ(answers.Asked()[0].Type, mtError);
  EXPECT_EQ(EditorText(), DefaultScriptText());
  ASSERT_EQ(Chooser.size(), 1u);
  EXPECT_EQ(Chooser[0].Kind, TScriptFileDialog::Open);
  EXPECT_EQ(Chooser[0].Dir, home.ConfigDir());

  host->Execute(acScrLoadBubble);
  EXPECT_EQ(answers.Asked().size(), 1u);
  EXPECT_EQ(EditorText(), "function main():integer;\nbegin\nend;");
  EXPECT_FALSE(state->Modified);
  // Both dialogs now start at the bubble.
  host->Execute(acScrSaveBubble);
  ASSERT_EQ(Chooser.size(), 3u);
  EXPECT_EQ(Chooser[2].Kind, TScriptFileDialog::Save);
  // Chooser holds two opens and then this save. After a load the save dialog starts in the
  // bubble's folder with its full path preset. Choices is used up by then, so the save acts as
  // cancelled.
  EXPECT_EQ(Chooser[2].Dir, home.Root() / "sub");
  EXPECT_EQ(Chooser[2].File, good);
}

TEST_F(ScriptView, SettingSixteenBringsTheLastBubbleBack) {
  const std::string saved = home.Root() / "mine.psb";
  editor->setText("function main():integer;\nbegin  \nend;");
  Choices = {saved};
  host->Execute(acScrSaveBubble);
  // The file holds "begin" without the two blanks the editor had, so saving trims each line.
  EXPECT_EQ(ReadFile(saved), FakeBubbleFile("function main():integer;\nbegin\nend;", ""));
  Restart();
  // The restarted view loads the saved file before doing anything else: LoadFromFile is its
  // bubble's first call.
  EXPECT_EQ(state->Calls.front(), "LoadFromFile " + saved);
  EXPECT_EQ(EditorText(), "function main():integer;\nbegin\nend;");

  // A run of the program that loaded and saved nothing stores an empty name; a stored
  // bubble that is gone leaves the editor empty, without a message.
  TMessageAnswers answers;
  std::remove(saved.c_str());
  // The first restart finds the stored file gone and shows an empty editor. That view loads and
  // saves nothing, so the second restart checks that the empty name it stored also gives an empty
  // editor, not the default script.
  Restart();
  EXPECT_TRUE(EditorText().empty());
  Restart();
  EXPECT_TRUE(EditorText().empty());
  EXPECT_TRUE(answers.Asked().empty());
}

TEST_F(ScriptView, CloseQuestionMatrix) {
  struct Case {
    const char* name;
    bool edit;            // the editor's text changed (never stored)
    bool runFirst;        // run before closing (stores the text)
    int answer;           // the box's answer, mrNone: no box expected
    bool chooseFile;      // the save dialog gives a file
    HRESULT saveResult;
    bool closes;
  } cases[] = {
      {"untouched default", false, false, mrNone, false, S_OK, true},
      {"default run unchanged", false, true, mrNone, false, S_OK, true},
      {"typed and never stored, No", true, false, mrNo, false, S_OK, true},
      {"changed and run, Cancel", true, true, mrCancel, false, S_OK, false},
      {"Yes, dialog cancelled", true, false, mrYes, false, S_OK, false},
      {"Yes, saved", true, false, mrYes, true, S_OK, true},
      {"Yes, save failed", true, false, mrYes, true, E_ACCESSDENIED, false},
  };
  // Running stores the text, yet "changed and run, Cancel" is still asked about. A failed save
  // keeps Modified set and the window open.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Start rebuilds the view for each case, so no change or answer carries over.
    Start();
    state->SaveResult = c.saveResult;
    if (c.edit) editor->insertAt("// mine\n", 0, 0);
    if (c.runFirst) host->Execute(acScrExec);
    const std::string file = home.Root() / "closing.psb";
    if (c.chooseFile) Choices = {file};
    // The answers queue holds the box's single reply, and is empty when no box is expected.
    TMessageAnswers answers(c.answer == mrNone ? std::deque<int>{} : std::deque<int>{c.answer});
    EXPECT_EQ(host->CloseQuery(), c.closes);
    ExpectSaveQuestion(answers, c.answer);
    if (c.chooseFile && c.saveResult == S_OK) {
      // The saved script is the editor text, the inserted line followed by the default script,
      // with no form text.
      EXPECT_EQ(ReadFile(file), FakeBubbleFile("// mine\n" + DefaultScriptText(), ""));
      EXPECT_FALSE(state->Modified);
    }
    if (c.saveResult != S_OK) {
      EXPECT_TRUE(state->Modified);
    }
    Choices.clear();
  }
}

// Loading another bubble over a changed script asks first, as closing does.
TEST_F(ScriptView, LoadOverAChangedScriptAsksFirst) {
  struct Case {
    const char* name;
    bool edit;        // the editor's text changed (never stored)
    int answer;       // mrNone: no box expected
    bool saveChosen;  // Yes: the save dialog gives a file
    bool loads;
  } cases[] = {
      {"untouched default", false, mrNone, false, true},
      {"changed, No", true, mrNo, false, true},
      {"changed, Cancel", true, mrCancel, false, false},
      {"changed, Yes, saved", true, mrYes, true, true},
      {"changed, Yes, dialog cancelled", true, mrYes, false, false},
  };
  // Choices gives "other" to the open dialog first and the save file second. So the file is chosen
  // before the save question, and a Yes then gets its own save dialog; with no second choice that
  // dialog is cancelled and nothing loads.
  const std::string other = WriteBubble("other.psb", "function other():integer;\nbegin\nend;", "<form/>");
  const std::string saved = home.Root() / "mine.psb";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    // Removes any file saved by an earlier case, so the read below can only pass on this case's
    // save.
    std::remove(saved.c_str());
    if (c.edit) editor->insertAt("// mine\n", 0, 0);
    Choices = {other};
    if (c.saveChosen) Choices.push_back(saved);
    TMessageAnswers answers(c.answer == mrNone ? std::deque<int>{} : std::deque<int>{c.answer});
    host->Execute(acScrLoadBubble);
    ExpectSaveQuestion(answers, c.answer);
    EXPECT_EQ(EditorText(), c.loads ? "function other():integer;\nbegin\nend;" : "// mine\n" + DefaultScriptText());
    if (c.saveChosen) {
      EXPECT_EQ(ReadFile(saved), FakeBubbleFile("// mine\n" + DefaultScriptText(), ""));
    }
    if (!c.loads) {
      // The change is still offered when the window closes.
      TMessageAnswers atClose({mrNo});
      EXPECT_TRUE(host->CloseQuery());
      EXPECT_EQ(atClose.Asked().size(), 1u);
    }
    Choices.clear();
  }
}

TEST_F(ScriptView, LoadedBubbleUnchangedClosesWithoutAQuestion) {
  Choices = {WriteBubble("a.psb", "x", "<form/>")};
  // Switching tabs away and back stores the same texts, and the setters flag a change only when
  // the text differs, so closing asks nothing.
  host->Execute(acScrLoadBubble);
  tabs->setCurrentIndex(1);
  tabs->setCurrentIndex(0);
  TMessageAnswers answers;
  EXPECT_TRUE(host->CloseQuery());
  EXPECT_TRUE(answers.Asked().empty());
}

TEST_F(ScriptView, AChangeOnATabLeftIsStillOfferedAtClose) {
  editor->insertAt("// mine\n", 0, 0);
  tabs->setCurrentIndex(1);
  editor->setText("<window/>");
  tabs->setCurrentIndex(0);
  TMessageAnswers answers({mrNo});
  EXPECT_TRUE(host->CloseQuery());
  ASSERT_EQ(answers.Asked().size(), 1u);
  EXPECT_EQ(answers.Asked()[0].Text, "Save Velkor script?");
}

TEST_F(ScriptView, StopEndsARunawayRunAndClosingDuringARunOffersIt) {
  // RunUntilStopped keeps Execute going until a stop is requested. The timer fires Stop from
  // inside the run, while Stop is enabled and Exec is not.
  state->RunUntilStopped = true;
  state->DuringExecute = [this] {
    EXPECT_TRUE(host->Action(acScrStop)->isEnabled());
    EXPECT_FALSE(host->Action(acScrExec)->isEnabled());
    QTimer::singleShot(0, host->Window(), [this] { host->Execute(acScrStop); });
  };
  host->Execute(acScrExec);
  ASSERT_GE(state->Calls.size(), 2u);
  EXPECT_EQ(state->Calls[state->Calls.size() - 2], "Execute");
  EXPECT_EQ(state->Calls.back(), "RequestStop");
  EXPECT_FALSE(host->Action(acScrStop)->isEnabled());

  struct Case {
    int answer;
    bool stops;
  } cases[] = {{mrNo, false}, {mrYes, true}};
  // A close during a run is always refused for now. Yes asks the run to stop; No leaves it
  // running, so the test ends it itself.
  for (const Case& c : cases) {
    state->StopRequested = false;
    bool closed = true;
    TMessageAnswers answers({c.answer});
    state->DuringExecute = [&] {
      QTimer::singleShot(0, host->Window(), [&] {
        closed = host->CloseQuery();
        if (!c.stops) state->StopRequested = true;  // the test ends the run itself
      });
    };
    host->Execute(acScrExec);
    EXPECT_FALSE(closed);
    ASSERT_EQ(answers.Asked().size(), 1u);
    EXPECT_EQ(answers.Asked()[0].Text, "A script is running.\r\nStop it and close Tarvo Flash when it has stopped?");
    // RequestStop must be the last or the next-to-last call only when the answer was Yes.
    EXPECT_EQ(state->Calls.back() == "RequestStop" || state->Calls[state->Calls.size() - 2] == "RequestStop",
              c.stops);
  }
}

TEST_F(ScriptView, BookmarksAndTheTemplateKey) {
  std::string text;
  for (int i = 0; i < 20; ++i) text += "line" + std::to_string(i) + "\n";
  editor->setText(QString::fromStdString(text));
  editor->setCursorPosition(5, 2);
  // Ctrl+K followed by a digit sets that bookmark on the caret's line, and Ctrl+digit jumps to
  // column 0 of its line.
  QTest::keyClick(editor, Qt::Key_K, Qt::ControlModifier);
  QTest::keyClick(editor, Qt::Key_2);
  editor->setCursorPosition(12, 0);
  QTest::keyClick(editor, Qt::Key_K, Qt::ControlModifier);
  QTest::keyClick(editor, Qt::Key_0);
  EXPECT_EQ(EditorText(), text);  // the digits went to the bookmarks, not the text
  editor->setCursorPosition(0, 0);
  QTest::keyClick(editor, Qt::Key_2, Qt::ControlModifier);
  EXPECT_EQ(Caret(), std::make_pair(5, 0));
  QTest::keyClick(editor, Qt::Key_0, Qt::ControlModifier);
  EXPECT_EQ(Caret(), std::make_pair(12, 0));
  QTest::keyClick(editor, Qt::Key_3, Qt::ControlModifier);  // not set: the caret stays
  EXPECT_EQ(Caret(), std::make_pair(12, 0));
  // Set again on its own line, a bookmark goes.
  QTest::keyClick(editor, Qt::Key_K, Qt::ControlModifier);
  QTest::keyClick(editor, Qt::Key_0);
  EXPECT_EQ(editor->markerFindNext(0, 1 << 0), -1);
  EXPECT_EQ(editor->markerFindNext(0, 1 << 2), 5);

  editor->setText("begin\n  ifeb\nend;");
  editor->setCursorPosition(1, 6);
  // The caret sits at column 6, after "ifeb" indented by 2. The expansion indents its continuation
  // lines by 2 and leaves empty lines empty. The bar in "if | then" puts the caret at column 5:
  // the two indent spaces plus "if ".
  QTest::keyClick(editor, Qt::Key_J, Qt::ControlModifier);
  EXPECT_EQ(EditorText(), "begin\n  if  then\n  begin\n\n  end\n  else\n  begin\n\n  end;\nend;");
  EXPECT_EQ(Caret(), std::make_pair(1, 5));
  QTest::keyClicks(editor, "x > 0");
  EXPECT_EQ(editor->text(1).toStdString(), "  if x > 0 then\n");

  // The markup tab has no templates.
  tabs->setCurrentIndex(1);
  // On the form tab Ctrl+J finds no templates and leaves the text alone.
  editor->setText("ifeb");
  editor->setCursorPosition(0, 4);
  QTest::keyClick(editor, Qt::Key_J, Qt::ControlModifier);
  EXPECT_EQ(EditorText(), "ifeb");
}

TEST_F(ScriptView, FindSearchesTheScriptEditor) {
  editor->setText("alpha\nbeta gamma\nbeta");
  editor->setCursorPosition(0, 0);
  TModalWatch watch([](QWidget* modal) {
    auto* dlg = qobject_cast<TTextSearchDialog*>(modal);
    ASSERT_NE(dlg, nullptr);
    EXPECT_FALSE(dlg->cbReplaceText()->isEnabled());
    dlg->SetSearchText("gamma");
    dlg->accept();
  });
  host->Execute(acScrFind);
  int l1, i1, l2, i2;
  editor->getSelection(&l1, &i1, &l2, &i2);
  EXPECT_EQ(std::vector<int>({l1, i1, l2, i2}), std::vector<int>({1, 5, 1, 10}));
}
