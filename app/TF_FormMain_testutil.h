// What the main window's tests share: showing the window through its start-up.
#pragma once

#include <gtest/gtest.h>

class TFormMain;

// Generous: start-up takes well under a second, a loaded machine may take much longer.
inline constexpr int kStartUpMs = 60000;

// Shows the window and waits until its start timer's sequence has returned; the version
// history that a first start opens is closed on the way. False (the test failed, saying
// so) when the sequence did not end within kStartUpMs.
[[nodiscard]] bool ShowAndStart(TFormMain& form);

// Resizes the shown window and waits until the window system has done it; false (the
// test failed, saying so) when it did not within a bound.
[[nodiscard]] bool ResizeShown(TFormMain& form, int width, int height);

// Whether status panel index of the window, laid out at the window's present size, draws
// its whole text, measured with the panel's own font against the room it has; and, when
// it does not, whether it draws the text cut with "…" and offers the whole as its tooltip.
::testing::AssertionResult DrawsWholeStatus(TFormMain& form, int index);
::testing::AssertionResult DrawsStatusCutWithTip(TFormMain& form, int index);

// Types Script and Markup into the script view's two tabs (the script tab is shown
// again), runs it and waits for its form: false (the test failed, saying so) when no form
// opened.
[[nodiscard]] bool RunScriptWithForm(TFormMain& form, const char* script, const char* markup);
