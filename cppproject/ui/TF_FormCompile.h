// The small build progress window of make all: project, current file, status, the
// counts of warnings and errors, and whether it closes itself when the build ends.
#pragma once

#include <QWidget>
#include <string>

#include "uCppBuild.h"

class QCheckBox;
class QLabel;

class TFormCompile : public QWidget, public ICompileProgress {
  Q_OBJECT

 public:
  explicit TFormCompile(QWidget* parent = nullptr);

  // ICompileProgress; captions longer than 45 characters are shortened in the middle.
  void SetProjectCaption(const std::string& text) override;
  void SetFileCaption(const std::string& text) override;
  void SetStatusCaption(const std::string& text) override;
  void ShowWarningCount(int count) override;
  void ShowErrorCount(int count) override;
  void SetAutoClose(bool value) override;
  bool GetAutoClose() override;
  void ShowProgress() override;
  void HideProgress() override;

  QLabel* lblProject;
  QLabel* lblFile;
  QLabel* lblStatus;
  QLabel* lblWarnings;
  QLabel* lblErrors;
  QCheckBox* cbAutoCloseWhenFinised;
};
