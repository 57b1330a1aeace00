// A project around real source files: the data module, the memo and the tab bar of the
// C/C++ view, a recording sink, and answers for the file dialogs.
#pragma once

#include <string>
#include <vector>

#include "AdvMemo.h"
#include "AdvTabSet.h"
#include "TF_CppFile.h"
#include "TF_CppPrjDataModule.h"
#include "uCppBuild_testutil.h"

class TFileTestProject : public TTestProject {
 public:
  TdmodCppProject* GetDataModule() override { return &Module; }
  TAdvMemo* GetMemo() override { return &Memo; }
  TAdvTabSet* GetTabSet() override { return &Tabs; }
  // Prefix + Suffix, then with 1, 2, ... for names already handed out.
  std::string UniqueFileName(const std::string& prefix, const std::string& suffix) override;

  TdmodCppProject Module;
  TAdvMemo Memo;
  TAdvTabSet Tabs;

 private:
  int m_handedOut = 0;
};

// Answers the file dialogs while it lives.
class TFileAnswers {
 public:
  TFileAnswers();
  ~TFileAnswers();
  TFileAnswers(const TFileAnswers&) = delete;
  TFileAnswers& operator=(const TFileAnswers&) = delete;

  // The next dialogs' answers in turn: a file name, or "" for Cancel. A dialog without an
  // answer left cancels.
  std::vector<std::string> Names;
  std::vector<TFileDialog> Dialogs;  // each dialog as it was shown
 private:
  TFileDialogHook m_oldDialog;
};

// A new file of Project, held.
ComPtr<TCppFile> NewTestFile(TFileTestProject& project);
