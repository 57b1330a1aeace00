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

TEST(AdvMemo, ChangedLinesAreMarkedUntilTheSaveOrTheSavePointAgain) {
  TAdvMemo memo;
  TAdvMemoSource a;
  a.LoadText("one\ntwo\nthree\nfour\n", TLineEnd::LF);
  memo.ShowSource(&a);
  auto marked = [&] {
    std::string m;
    for (int l = 0; l < a.LineCount(); ++l) m += a.LineModified(l) ? 'x' : '.';
    return m;
  };
  EXPECT_EQ(marked(), ".....");  // a load is no change
  memo.setCursorPosition(1, 3);
  QTest::keyClicks(&memo, "!");
  EXPECT_EQ(marked(), ".x...");
  QTest::keyClick(&memo, Qt::Key_Return);  // the split line and the new one
  EXPECT_EQ(marked(), ".xx...");
  // The memo shows the marks in their own margin.
  EXPECT_EQ(memo.marginMarkerMask(kModifiedLineMargin), 1 << kModifiedLineMarker);
  EXPECT_GT(memo.marginWidth(kModifiedLineMargin), 0);
  EXPECT_NE(memo.markersAtLine(1) & (1u << kModifiedLineMarker), 0u);

  a.ClearModified();  // saved
  EXPECT_EQ(marked(), "......");
  memo.setCursorPosition(4, 0);
  QTest::keyClicks(&memo, "y");
  EXPECT_EQ(marked(), "....x.");
  memo.undo();  // back at the save point
  EXPECT_FALSE(a.Modified());
  EXPECT_EQ(marked(), "......");

  // A buffer not on screen marks the edits made by code.
  TAdvMemoSource b;
  b.LoadText("a\nb\n", TLineEnd::LF);
  b.Editor().insertAt("z", 1, 0);
  EXPECT_TRUE(b.LineModified(1));
  EXPECT_FALSE(b.LineModified(0));
  b.LoadText("c\n", TLineEnd::LF);
  EXPECT_FALSE(b.LineModified(0));
}

}  // namespace
