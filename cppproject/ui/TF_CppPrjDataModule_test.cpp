/*
 * Tests the C/C++ data module and its styler: that a small AVR-style C source gets the expected
 * colour, weight, slant and paper at chosen tokens, the keyword set, file filter, styler name and
 * fixed-width font, and how completion entries become completion names and parameter hints. It
 * also checks that the module's dialogs start in the ini's data folder once an ini manager is
 * given, and that a hook answers in place of the file dialog. Each test builds its own module or
 * styler, and the hook test puts the previous hook back before it ends.
 */
#include "TF_CppPrjDataModule.h"

#include <gtest/gtest.h>

#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <sstream>

#include "AdvMemo.h"
#include "AdvmASMS.h"
#include "TF_SourceLooks.h"
#include "TestSupport_testutil.h"
#include "uIniFile.h"

namespace {

// Finds the first occurrence of needle, colourises the whole document (end -1 runs to its end) so
// the style bytes are current, then reads the style at that byte offset; the offset matches the
// document only because the text is plain ASCII loaded as written.
int StyleAt(TAdvMemo& memo, const std::string& text, const std::string& needle) {
  const size_t at = text.find(needle);
  EXPECT_NE(at, std::string::npos) << needle;
  memo.SendScintilla(QsciScintillaBase::SCI_COLOURISE, 0UL, -1L);
  return static_cast<int>(memo.SendScintilla(QsciScintillaBase::SCI_GETSTYLEAT, static_cast<unsigned long>(at)));
}

TEST(CppStyler, ColoursACSource) {
  TdmodCppProject module;
  TAdvCSharpMemoStyler& styler = *module.CppStyler();
  const std::string text =
      "#include <avr/io.h>\n"
      "// the main loop\n"
      "int main(void) {\n"
      "  /* port B out */ DDRB = 0xFF;\n"
      "  char c = 'a'; const char* s = \"hi\";\n"
      "  while (1) { PORTB ^= 1; }\n"
      "}\n";
  TAdvMemoSource source(&styler);
  source.LoadText(text, TLineEnd::LF);
  TAdvMemo memo;
  memo.ShowSource(&source);
  struct TWant {
    const char* needle;
    QColor colour;
    bool bold, italic;
  };
  const QColor green(0, 0x80, 0), navy(0, 0, 0x80), fuchsia(0xFF, 0, 0xFF), blue(0, 0, 0xFF), red(0xFF, 0, 0),
      black(0, 0, 0);
  // Each needle is taken at its first occurrence: "(" is the one in "main(void)", ";" ends "DDRB =
  // 0xFF;", and "1;" is the one after "^=", not the "1" in "while (1)".
  const TWant wants[] = {
      {"#include", navy, true, false},   {"// the", navy, false, true},  {"int", green, true, false},
      {"main(", black, false, false},     {"void", green, true, false},   {"(", red, false, false},
      {"/* port", navy, false, true},    {"DDRB", black, false, false},  {"0xFF", fuchsia, true, false},
      {"char", green, true, false},      {"'a'", blue, false, false},    {"const", green, true, false},
      {"\"hi\"", blue, false, false},    {"while", green, true, false},  {"^=", red, false, false},
      {"1;", fuchsia, true, false},      {";", red, false, false},
  };
  for (const TWant& w : wants) {
    SCOPED_TRACE(w.needle);
    const int style = StyleAt(memo, text, w.needle);
    EXPECT_EQ(styler.color(style), w.colour);
    EXPECT_EQ(styler.font(style).bold(), w.bold);
    EXPECT_EQ(styler.font(style).italic(), w.italic);
    // Every style checked here must keep white paper.
    EXPECT_EQ(styler.paper(style), QColor(Qt::white));
  }
}

TEST(CppStyler, KeywordsFiltersAndFont) {
  const std::vector<std::string> keywords = {
      "abstract", "base", "bool", "break", "case", "catch", "char", "checked", "class", "const", "continue",
      "decimal", "default", "default", "delegate", "do", "double", "else", "enum", "event", "explicit", "extern",
      "false", "finally", "fixed", "float", "for", "foreach", "function", "get", "goto", "if", "implementation",
      "implicit", "int", "interface", "internal", "is", "lock", "long", "namespace", "not", "null", "object",
      "operator", "override", "params", "private", "program", "property", "protected", "public", "published",
      "readonly", "ref", "return", "sbyte", "sealed", "set", "short", "static", "string", "struct", "switch",
      "this", "throw", "to", "true", "try", "type", "typeof", "ubyte", "uint", "ulong", "unchecked", "unsafe",
      "ushort", "using", "value", "virtual", "void", "while"};
  // The list holds 82 words with "default" twice; the comparison keeps order and duplicates, so
  // keywords(1) must repeat it too.
  ASSERT_EQ(keywords.size(), 82u);
  TAdvCSharpMemoStyler styler;
  std::vector<std::string> got;
  // Words are split on any whitespace, so the spacing inside the keyword string does not matter.
  std::istringstream in(styler.keywords(1));
  for (std::string w; in >> w;) got.push_back(w);
  EXPECT_EQ(got, keywords);
  for (int set = 2; set <= 9; ++set) EXPECT_EQ(styler.keywords(set), nullptr) << set;
  EXPECT_STREQ(TAdvCSharpMemoStyler::FileFilter(), "C files (*.c *.h);;C++ files (*.cpp *.hpp)");
  EXPECT_STREQ(TAdvCSharpMemoStyler::StylerName(), "C++ Styler");

  const QFont f = SourceFont();
  EXPECT_DOUBLE_EQ(f.pointSizeF(), 8.25);
  EXPECT_DOUBLE_EQ(styler.font(QsciLexerCPP::Default).pointSizeF(), 8.25);
  EXPECT_EQ(styler.font(QsciLexerCPP::Default).family(), f.family());
  // The family name is only checked where Courier New is installed; elsewhere only the width
  // measurements below must hold.
  if (QFontDatabase::families().contains("Courier New")) {
    EXPECT_EQ(QFontInfo(f).family(), "Courier New");
  }
  // Measured, not asked: fontconfig does not mark every monospaced font as such (Noto
  // Sans Mono). Columns line up: whatever family was chosen draws narrow, wide, digit
  // and point glyphs with one width, in the plain, bold and italic styles the stylers use.
  const std::string family = QFontInfo(f).family().toStdString();
  for (const int style : {int(QsciLexerCPP::Default), int(QsciLexerCPP::Keyword), int(QsciLexerCPP::Comment)}) {
    const QFontMetricsF m(styler.font(style));
    // The advance of 'i' is the reference width; every other glyph must match it exactly, with no
    // tolerance.
    const qreal i = m.horizontalAdvance('i');
    EXPECT_GT(i, 0) << family << " style " << style;
    for (const char c : {'W', '0', '.', 'm', '_', '|'})
      EXPECT_EQ(m.horizontalAdvance(QLatin1Char(c)), i) << family << " " << c;
  }
  // The check the choice rests on tells a proportional family from a fixed one.
  EXPECT_FALSE(DrawsFixed(QFontDatabase::systemFont(QFontDatabase::GeneralFont))) << "the general font is proportional";
}

TEST(CppStyler, CompletionEntriesGiveNamesAndParameterHints) {
  TAdvCSharpMemoStyler styler;
  EXPECT_EQ(styler.Hints()->Entries(), (std::vector<std::string>{"procedure test1(a, b)", "procedure test2(b, a)"}));
  EXPECT_EQ(styler.apis(), styler.Hints());
  constexpr THintParameter hint = TAdvCSharpMemoStyler::HintParameter;
  EXPECT_EQ(std::string({hint.Start, hint.End, hint.Delimiter, hint.WrittenDelimiter}), "();,");

  // The kind word is not typed; either delimiter parts the parameters of an entry.
  QsciLexerCPP other;
  // These entries cover ';' and ',' as delimiters with uneven spacing ("x; y;z"), an entry with no
  // parameter list ("go"), a double space after the kind, and an empty list.
  TStylerHints hints(&other, {"procedure test1(a, b)", "function sum(x; y;z)", "procedure go", "void  tick()"}, hint);
  // A two-word context, a name and then an empty word, is the caret just after Start following
  // that name; e.g. "sum(x; y;z)" is hinted as "sum(x, y, z)", rejoined with WrittenDelimiter and
  // a space.
  struct TCase {
    QStringList context;  // the words before the caret
    QStringList completions, tips;
  } cases[] = {
      {{"te"}, {"test1"}, {}},
      {{""}, {"test1", "sum", "go", "tick"}, {}},
      {{"x"}, {}, {}},
      {{"test1", ""}, {}, {"test1(a, b)"}},
      {{"sum", ""}, {}, {"sum(x, y, z)"}},
      {{"tick", ""}, {}, {"tick()"}},
      {{"go", ""}, {}, {}},
      {{"Test1", ""}, {}, {}},  // C names keep their case
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.context.join('|').toStdString());
    QStringList list;
    // The completion list is only asked for with a single word of context.
    if (c.context.size() == 1) {
      hints.updateAutoCompletionList(c.context, list);
      EXPECT_EQ(list, c.completions);
    }
    QList<int> shifts;
    const QStringList tips = hints.callTips(c.context, 0, QsciScintilla::CallTipsNoContext, shifts);
    EXPECT_EQ(tips, c.tips);
    // callTips must give one shift for each tip it returns.
    EXPECT_EQ(shifts.size(), tips.size());
  }
}

TEST(CppDataModule, DialogsStartInTheDataFolder) {
  TTempDir dir;
  // XDG_DATA_HOME points at the temporary folder, so the data folder the ini reports must begin
  // with that path.
  EnvGuard env;
  env.Set("XDG_DATA_HOME", dir.Path().c_str());
  ComPtr<IIniFileReadWriteAccs> ini;
  ASSERT_EQ(CreateIniFile(ini.Put()), S_OK);
  TdmodCppProject module;
  EXPECT_NE(module.AsmStyler(), nullptr);
  EXPECT_EQ(module.AsmStyler()->parent(), &module);
  EXPECT_EQ(module.ODCpp().Kind, TFileDialog::fdOpen);
  EXPECT_EQ(module.SDCpp().Kind, TFileDialog::fdSave);
  EXPECT_TRUE(module.SDCpp().OverwritePrompt);
  // With no ini manager, the open dialog gets no start folder.
  module.SetIniManager(nullptr);
  EXPECT_EQ(module.ODCpp().InitialDir, "");
  module.SetIniManager(ini.Get());
  EXPECT_EQ(module.IniManager(), static_cast<IIniFileManager*>(ini.Get()));
  const std::string data = IniDataDir(ini.Get());
  EXPECT_FALSE(data.empty());
  // rfind with position 0 is a starts-with test: it finds the prefix only at index 0.
  EXPECT_EQ(data.rfind(dir.Path(), 0), 0u);
  EXPECT_EQ(module.ODCpp().InitialDir, data);
  EXPECT_EQ(module.SDCpp().InitialDir, data);
}

TEST(FileDialog, TheHookAnswersInPlaceOfTheDialog) {
  TFileDialog d;
  d.FileName = "new.c";
  // The earlier hook is kept, so it can be put back at the end for later tests.
  TFileDialogHook old = SetFileDialogHook([](TFileDialog& shown) {
    EXPECT_EQ(shown.FileName, "new.c");
    shown.FileName = "/tmp/picked.c";
    return true;
  });
  EXPECT_TRUE(d.Execute());
  EXPECT_EQ(d.FileName, "/tmp/picked.c");
  // A hook that returns false acts as Cancel, so Execute returns false.
  SetFileDialogHook([](TFileDialog&) { return false; });
  EXPECT_FALSE(d.Execute());
  SetFileDialogHook(old);
}

}  // namespace
