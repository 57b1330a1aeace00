// The AVR assembler styler: a lexer of our own, as QScintilla has none for AVR sources.
#pragma once

#include <Qsci/qscilexercustom.h>

#include <string>
#include <vector>

class TAdvAsmMemoStyler : public QsciLexerCustom {
  Q_OBJECT
 public:
  // The styles, in the order of the styler's style list after the three fixed ones.
  enum {
    Default = 0,
    Comment = 1,       // ";" to the line end
    Number = 2,        // decimal, or hexadecimal after "0x"
    Keyword = 3,       // a mnemonic, in any case
    Region = 4,        // "#region", "#endregion"
    Conditional = 5,   // "#if", "#define" and the others
    SimpleQuote = 6,   // 'text'
    DoubleQuote = 7,   // "text"
    Symbol = 8,        // the delimiters
    BlockComment = 9,  // "/*" to "*/", over lines; looks like Comment
  };

  explicit TAdvAsmMemoStyler(QObject* parent = nullptr);

  const char* language() const override;  // "ASM Styler"
  QString description(int style) const override;
  void styleText(int start, int end) override;
  // Set 1: the mnemonics in their order, repeats included.
  const char* keywords(int set) const override;

  static const std::vector<std::string>& Mnemonics();       // 126 entries
  static const std::vector<std::string>& RegionWords();     // "#region", "#endregion"
  static const std::vector<std::string>& ConditionalWords();
  static const char* FileFilter();  // "ASM files (*.S)"
  static const char* Version() { return "1.0"; }
};
