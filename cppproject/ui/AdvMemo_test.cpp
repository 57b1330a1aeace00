#include "AdvMemo.h"

#include <gtest/gtest.h>

#include <QTest>
#include <Qsci/qscilexercpp.h>

namespace {

TEST(AdvMemo, EachBufferKeepsItsTextUndoAndModifiedFlag) {
  QsciLexerCPP lexerA, lexerB;
  TAdvMemo memo;
  TAdvMemoSource a(&lexerA), b(&lexerB);
  a.LoadText("int a;\n", TLineEnd::LF);
  b.LoadText("int b;\r\n", TLineEnd::CRLF);
  EXPECT_FALSE(a.Modified());

  memo.ShowSource(&a);
  EXPECT_EQ(memo.Source(), &a);
  EXPECT_EQ(a.ShownIn(), &memo);
  EXPECT_EQ(memo.lexer(), &lexerA);
  memo.setCursorPosition(0, 0);
  QTest::keyClicks(&memo, "x");
  EXPECT_EQ(a.Text(), "xint a;\n");
  EXPECT_TRUE(a.Modified());

  memo.ShowSource(&b);
  EXPECT_EQ(a.ShownIn(), nullptr);
  EXPECT_EQ(memo.lexer(), &lexerB);
  EXPECT_EQ(memo.eolMode(), QsciScintilla::EolWindows);
  EXPECT_EQ(memo.text().toStdString(), "int b;\r\n");
  EXPECT_FALSE(memo.isModified());
  // Undo works on the buffer shown only.
  memo.undo();
  EXPECT_EQ(b.Text(), "int b;\r\n");

  memo.ShowSource(&a);
  EXPECT_TRUE(memo.isModified());
  memo.undo();
  EXPECT_EQ(a.Text(), "int a;\n");
  EXPECT_FALSE(a.Modified());  // back at the save point
  // The load itself is no step to undo.
  memo.undo();
  EXPECT_EQ(a.Text(), "int a;\n");
}

TEST(AdvMemo, TextByLengthAndEditsByCode) {
  TAdvMemoSource s;
  const std::string withNul("a\0b\n", 4);
  s.LoadText(withNul, TLineEnd::LF);
  EXPECT_EQ(s.Text(), withNul);
  EXPECT_EQ(s.LineCount(), 2);
  s.SetText(withNul);
  EXPECT_FALSE(s.Modified());  // the same text is no change
  s.SetText("new\n");
  EXPECT_TRUE(s.Modified());
  s.ClearModified();
  EXPECT_FALSE(s.Modified());
  s.Editor().undo();
  EXPECT_EQ(s.Text(), withNul);
  EXPECT_TRUE(s.Modified());
}

TEST(AdvMemo, ABufferGoesFromTheMemoWithIt) {
  QsciLexerCPP lexer;
  TAdvMemo memo, other;
  auto s = std::make_unique<TAdvMemoSource>(&lexer);
  s->LoadText("int gone;\n", TLineEnd::LF);
  memo.ShowSource(s.get());
  other.ShowSource(s.get());  // one memo at a time
  EXPECT_EQ(memo.Source(), nullptr);
  EXPECT_EQ(other.Source(), s.get());
  s->SetStyler(nullptr);
  EXPECT_EQ(other.lexer(), nullptr);
  EXPECT_FALSE(other.isReadOnly());
  s.reset();
  EXPECT_EQ(other.Source(), nullptr);
  EXPECT_EQ(other.length(), 0);
  // An empty document of its own that takes no typing: no file would keep it.
  EXPECT_TRUE(other.isReadOnly());
  QTest::keyClicks(&other, "lost");
  EXPECT_EQ(other.length(), 0);
  TAdvMemoSource next;
  other.ShowSource(&next);
  QTest::keyClicks(&other, "ok");
  EXPECT_EQ(next.Text(), "ok");
}

TEST(AdvMemo, AMemoGoesFirst) {
  TAdvMemoSource s;
  {
    TAdvMemo memo;
    memo.ShowSource(&s);
  }
  EXPECT_EQ(s.ShownIn(), nullptr);
  s.SetText("still here\n");
  EXPECT_EQ(s.Text(), "still here\n");
}

}  // namespace
