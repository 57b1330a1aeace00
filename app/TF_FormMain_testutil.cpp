#include "TF_FormMain_testutil.h"

#include <gtest/gtest.h>

#include <QTest>

#include "TF_Application_testutil.h"
#include "TF_FormAbout.h"
#include "TF_FormMain.h"

bool ShowAndStart(TFormMain& form) {
  // The history opens from the start timer with exec(), some time after show(): the
  // watch stays until the sequence has returned, however late the dialog comes.
  TModalWatch history([](QWidget* m) {
    if (auto* about = qobject_cast<TFormAbout*>(m)) about->accept();
  });
  form.show();
  if (QTest::qWaitFor([&] { return form.StartUpDone(); }, kStartUpMs)) return true;
  ADD_FAILURE() << "the start timer's sequence (version history, first view) did not return within " << kStartUpMs
                << " ms";
  return false;
}
