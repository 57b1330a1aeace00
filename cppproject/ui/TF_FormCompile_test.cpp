/*
 * Checks the build progress window through its public labels and check box. The first test pins
 * the fixed layout and the starting texts. The second drives the window only through its
 * ICompileProgress interface, as the build does, and reads the effects back from the widgets.
 */
#include "TF_FormCompile.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>

TEST(FormCompile, LayoutAndFirstTexts) {
  TFormCompile f;
  EXPECT_EQ(f.windowTitle(), "Compile");
  EXPECT_EQ(f.size(), QSize(378, 185));
  EXPECT_TRUE(f.windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(f.lblProject->text(), "...");
  EXPECT_EQ(f.lblFile->text(), "...");
  EXPECT_EQ(f.lblStatus->text(), "...");
  EXPECT_EQ(f.lblWarnings->text(), "0");
  EXPECT_EQ(f.lblErrors->text(), "0");
  EXPECT_EQ(f.lblProject->pos(), QPoint(88, 8));
  EXPECT_EQ(f.lblErrors->pos(), QPoint(232, 89));
  EXPECT_EQ(f.lblProject->width(), 275);
  EXPECT_EQ(f.cbAutoCloseWhenFinised->text(), "Auto close when finished");
  EXPECT_FALSE(f.GetAutoClose());
}

TEST(FormCompile, CaptionsCountsAndAutoClose) {
  TFormCompile f;
  ICompileProgress& p = f;
  const std::string longName = "/home/teacher/projects/robot-lessons/week-07/line-follower/main.qprj";
  p.SetProjectCaption(longName);
  EXPECT_EQ(f.lblProject->text().size(), 45);
  // The long name is cut to 45 characters by keeping its first 20 and last 22 and putting "..."
  // between them: 20 + 3 + 22 = 45.
  EXPECT_EQ(f.lblProject->text().toStdString(), longName.substr(0, 20) + "..." + longName.substr(longName.size() - 22));
  p.SetFileCaption("<b>main.c</b>");
  EXPECT_EQ(f.lblFile->text(), "<b>main.c</b>");
  // Plain text, so the tags show literally instead of making the name bold.
  EXPECT_EQ(f.lblFile->textFormat(), Qt::PlainText);
  p.SetStatusCaption("Compiling C");
  EXPECT_EQ(f.lblStatus->text(), "Compiling C");
  p.ShowWarningCount(12);
  p.ShowErrorCount(3);
  EXPECT_EQ(f.lblWarnings->text(), "12");
  EXPECT_EQ(f.lblErrors->text(), "3");
  p.SetAutoClose(true);
  EXPECT_TRUE(f.cbAutoCloseWhenFinised->isChecked());
  EXPECT_TRUE(p.GetAutoClose());
  p.ShowProgress();
  EXPECT_TRUE(f.isVisible());
  p.HideProgress();
  EXPECT_FALSE(f.isVisible());
}
