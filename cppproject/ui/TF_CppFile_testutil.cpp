/*
 * Test doubles for TCppFile: a project naming new files from a counter, a queued answer hook for
 * the file dialogs, and a held-file factory.
 */
#include "TF_CppFile_testutil.h"

std::string TFileTestProject::UniqueFileName(const std::string& prefix, const std::string& suffix) {
  const int n = m_handedOut++;
  // The first call gives prefix + suffix (new.c); later ones add the count (new1.c).
  return n == 0 ? prefix + suffix : prefix + std::to_string(n) + suffix;
}

TFileAnswers::TFileAnswers() {
  m_oldDialog = SetFileDialogHook([this](TFileDialog& d) {
    Dialogs.push_back(d);
    if (Names.empty()) return false;
    d.FileName = Names.front();
    Names.erase(Names.begin());
    return !d.FileName.empty();
  });
}

TFileAnswers::~TFileAnswers() {
  SetFileDialogHook(m_oldDialog);
}

ComPtr<TCppFile> NewTestFile(TFileTestProject& project) { return ComPtr<TCppFile>(new TCppFile(&project)); }
