// What the main window's tests share: showing the window through its start-up.
#pragma once

class TFormMain;

// Generous: start-up takes well under a second, a loaded machine may take much longer.
inline constexpr int kStartUpMs = 60000;

// Shows the window and waits until its start timer's sequence has returned; the version
// history that a first start opens is closed on the way. False (the test failed, saying
// so) when the sequence did not end within kStartUpMs.
[[nodiscard]] bool ShowAndStart(TFormMain& form);
