// A view of the test's own joins the main window by one registration, as a subsystem's
// view does, and is called at the window's fixed steps.
#include <gtest/gtest.h>

#include <QAction>
#include <QDialog>
#include <QMenu>
#include <QMenuBar>
#include <QToolBar>
#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "TF_Application_testutil.h"
#include "TF_FormMain.h"
#include "TF_StatusLog.h"
#include "uIniFile.h"

namespace {

// Id under which the part registers its one string value (section TESTPART, key Value, default
// empty); LoadSettings reads it and SaveSettings writes it.
constexpr int32_t kPartSetting = 40;

// Records every call the window makes, in one list with the window's destruction steps.
class TRecordingPart : public TViewPart {
 public:
  explicit TRecordingPart(std::vector<std::string>& calls) : m_calls(calls) {}
  // Recorded in the same list as the window's destroy steps, so a test can see that the part dies
  // after the window's last step.
  ~TRecordingPart() override { m_calls.push_back("part destroyed"); }

  void Build(TViewPartHost& host) override {
    m_host = &host;
    m_calls.push_back("Build");
    // The handler uses m_host, so it works only after Build has stored the host; its status line
    // is what the action test finds ending in ">copied".
    host.SetHandler(acEditCopy, [this] {
      m_calls.push_back("acEditCopy");
      m_host->AddStatusLine("copied", 0);
    });
  }
  void Step(TPartStep step) override {
    // Indexed by the step cast to int, so this list must follow TPartStep's order exactly.
    static const char* const names[] = {"SettingsCreated", "DriversListed",   "CreateObjects",
                                        "SettingsLoaded",  "LoadSettings",    "LoadSettingsLast",
                                        "SaveSettings",    "SaveSettingsLast", "DestroyFirst",
                                        "DestroySettingsReleased"};
    std::string call = names[static_cast<int>(step)];
    IIniFileReadWriteAccs* ini = m_host->Settings();
    // The suffix would appear in the recorded call and break the creation test's expected list, so
    // that test also proves settings exist at this step.
    if (step == TPartStep::SettingsCreated && !ini) call += " without settings";
    // LoadSettings uses ini without a null check, so it relies on the host having settings at this
    // step.
    if (step == TPartStep::LoadSettings) {
      // The window's own settings are registered by now, and the part adds one.
      int32_t port = 0;
      // E_INVALIDARG for the window's own key means that key is not registered yet; the suffix
      // would then fail the expected order.
      if (ini->ReadInteger(msComPort, &port) == E_INVALIDARG) call += " before the window's";
      RegisterValues(m_host->SettingsManager(), {{kPartSetting, ivtString, "TESTPART", "Value", ""}});
      IniReadString(ini, kPartSetting, Loaded);
    }
    if (step == TPartStep::SaveSettings && ini) IniWriteString(ini, kPartSetting, ToSave);
    // By this step the host must have dropped its settings; a non-null Settings() adds a suffix
    // that fails the destruction test.
    if (step == TPartStep::DestroySettingsReleased && m_host->Settings()) call += " with settings";
    m_calls.push_back(call);
  }
  void ViewChanging() override { m_calls.push_back("ViewChanging"); }
  void ViewShown(int mode) override { m_calls.push_back("ViewShown " + std::to_string(mode)); }
  void UpdateActions() override {
    // When AllowCopy is true the part leaves the action's state to the host and never enables it
    // itself.
    if (!AllowCopy) m_host->EnableAction(acEditCopy, false);
  }
  std::string CaptionSuffix() const override { return " [part]"; }
  bool CloseQuery() override {
    m_calls.push_back("CloseQuery");
    return AllowClose;
  }

  // Loaded is filled at LoadSettings and ToSave is written at SaveSettings; the settings test
  // round-trips a quoted string through two window lifetimes.
  std::string Loaded, ToSave = "saved by the part";
  bool AllowCopy = true;
  bool AllowClose = true;

 private:
  // Refers to the fixture's list, which is declared before form and so outlives the window that
  // owns this part.
  std::vector<std::string>& m_calls;
  TViewPartHost* m_host = nullptr;
};

class ViewPartInWindow : public ::testing::Test {
 protected:
  // The driver folder points at an empty temporary folder so no drivers load, and OnDestroyStep
  // puts the window's steps into the same list as the part's calls.
  void Create() {
    calls.clear();
    TFormMainOptions options;
    options.DriverModuleDir = noDrivers.Path();
    options.ExtraParts.push_back([this] {
      auto p = std::make_unique<TRecordingPart>(calls);
      // Non-owning: the window owns the part, so after form.reset this pointer dangles until the
      // next Create.
      part = p.get();
      return p;
    });
    options.OnDestroyStep = [this](const char* step) { calls.push_back(step); };
    form = std::make_unique<TFormMain>(std::move(options));
  }

  TDataHome home;
  TTempDir noDrivers;
  TMessageAnswers answers;
  std::vector<std::string> calls;
  TRecordingPart* part = nullptr;
  // Declared last so that it is destroyed first, while calls, home and the temporary folder still
  // exist.
  std::unique_ptr<TFormMain> form;
};

TEST_F(ViewPartInWindow, CreationAndDestructionCallThePartAtTheirSteps) {
  Create();
  // SettingsLoaded comes after LoadSettingsLast, so it is the last of the creation steps.
  const std::vector<std::string> created = {"Build",        "SettingsCreated", "DriversListed", "CreateObjects",
                                            "LoadSettings", "LoadSettingsLast", "SettingsLoaded"};
  EXPECT_EQ(calls, created);
  calls.clear();
  form.reset();
  const std::vector<std::string> destroyed = {
      "DestroyFirst",      "typed cells freed", "SaveSettings",      "SaveSettingsLast",      "settings saved",
      "settings released", "DestroySettingsReleased", "drivers withdrawn", "drivers unloaded", "drivers released",
      "part destroyed"};
  EXPECT_EQ(calls, destroyed);
}

TEST_F(ViewPartInWindow, ThePartsSettingLivesInTheSettingsFile) {
  Create();
  EXPECT_EQ(part->Loaded, "");
  part->ToSave = "kept \"quoted\"";
  form.reset();
  // The new window reads the same settings file under home that the destroyed window wrote.
  Create();
  EXPECT_EQ(part->Loaded, "kept \"quoted\"");
}

TEST_F(ViewPartInWindow, ThePartsActionRunsItsHandlerAndFollowsItsEnablingRule) {
  Create();
  ASSERT_TRUE(form->Execute(acEditCopy));
  EXPECT_EQ(calls.back(), "acEditCopy");
  EXPECT_TRUE(form->StatusLog()->Runs().back().Text.ends_with(">copied"));
  part->AllowCopy = false;
  form->UpdateActions();
  EXPECT_FALSE(form->Action(acEditCopy)->isEnabled());
  // A disabled action is not run, so the handler's count stays at one.
  EXPECT_FALSE(form->Execute(acEditCopy));
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "acEditCopy"), 1);
}

TEST_F(ViewPartInWindow, AViewChangeTellsThePartAndTheCaptionCarriesItsSuffix) {
  Create();
  calls.clear();
  form->SetViewMode(vmScript);
  EXPECT_EQ(calls, (std::vector<std::string>{"ViewChanging", "ViewShown 4"}));
  form->UpdateCaptions();
  EXPECT_TRUE(form->windowTitle().endsWith(" [part]")) << form->windowTitle().toStdString();
}

// The window makes every view of the table: a view added there needs no window code.
TEST_F(ViewPartInWindow, EveryViewHasItsPanelFilledByItsPartAndItsActionInTheMenuAndToolbar) {
  Create();
  QMenu* windowMenu = nullptr;
  for (QAction* m : form->menuBar()->actions())
    if (m->menu() && m->text() == "&Window") windowMenu = m->menu();
  ASSERT_NE(windowMenu, nullptr);
  const QList<QAction*> menu = windowMenu->actions();
  const QList<QAction*> toolbar = Child<QToolBar>(*form, "tbViews")->actions();
  const std::span<const TViewSpec> views = ViewSpecs();
  ASSERT_EQ(menu.size(), static_cast<qsizetype>(views.size()));
  // The toolbar holds the view actions first, then a separator at index views.size(), then at
  // least that separator, which is why it must be strictly longer.
  ASSERT_GT(toolbar.size(), static_cast<qsizetype>(views.size()));
  EXPECT_TRUE(toolbar[static_cast<qsizetype>(views.size())]->isSeparator()) << "the views come first";
  for (size_t i = 0; i < views.size(); ++i) {
    const TViewSpec& v = views[i];
    SCOPED_TRACE(v.Panel);
    QWidget* panel = Child<QWidget>(*form, v.Panel);
    EXPECT_EQ(form->ViewPanel(v.Mode), panel);
    EXPECT_EQ(panel->minimumHeight(), v.MinHeight);
    EXPECT_FALSE(panel->findChildren<QWidget*>(Qt::FindDirectChildrenOnly).isEmpty()) << "no part built into it";
    EXPECT_EQ(menu[static_cast<qsizetype>(i)], form->Action(v.Action));
    EXPECT_EQ(toolbar[static_cast<qsizetype>(i)], form->Action(v.Action));
    EXPECT_TRUE(form->Action(v.Action)->isEnabled()) << "its action has a handler";
  }
  // vmFlash has no panel of its own and vmModeCount is past the table, so both give null.
  EXPECT_EQ(form->ViewPanel(vmFlash), nullptr);
  EXPECT_EQ(form->ViewPanel(vmModeCount), nullptr);
}

TEST_F(ViewPartInWindow, EveryModeShowsItsOwnViewAndANumberAfterTheLastChangesNothing) {
  Create();
  for (int mode = vmFlash; mode < vmModeCount; ++mode) {
    SCOPED_TRACE(mode);
    form->SetViewMode(mode);
    // ViewMode reports one more than the mode set; the loop's last mode, vmModeCount-1, leaves it
    // at vmModeCount, which the out-of-range call below must not change.
    EXPECT_EQ(form->ViewMode(), mode + 1);
    for (const TViewSpec& v : ViewSpecs()) {
      EXPECT_EQ(!form->ViewPanel(v.Mode)->isHidden(), v.Mode == mode) << v.Panel;
      EXPECT_EQ(form->IsTicked(v.Action), v.Mode == mode) << ActionName(v.Action);
    }
  }
  calls.clear();
  form->SetViewMode(vmModeCount);
  EXPECT_EQ(form->ViewMode(), vmModeCount) << "still the last view";
  EXPECT_EQ(calls, std::vector<std::string>{"ViewChanging"}) << "no view is shown";
}

TEST_F(ViewPartInWindow, ThePartsCloseQuestionCanKeepTheWindowOpen) {
  Create();
  form->show();
  part->AllowClose = false;
  // The refusal keeps the window shown, and CloseQuery is the last call recorded.
  EXPECT_FALSE(form->close());
  EXPECT_TRUE(form->isVisible());
  EXPECT_EQ(calls.back(), "CloseQuery");
  part->AllowClose = true;
  EXPECT_TRUE(form->close());
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "CloseQuery"), 2);
}

TEST_F(ViewPartInWindow, OnlyARequestedCloseTellsThatItWasRefused) {
  Create();
  form->show();
  int refused = 0;
  QObject::connect(form.get(), &TFormMain::CloseRefused, [&] { ++refused; });
  part->AllowClose = false;
  EXPECT_FALSE(form->close());
  // A close started by the user is refused silently; only RequestClose emits CloseRefused.
  EXPECT_EQ(refused, 0) << "a user's own close";
  form->RequestClose();
  EXPECT_EQ(refused, 1);
  EXPECT_TRUE(form->isVisible());
  part->AllowClose = true;
  form->RequestClose();
  // An accepted request emits nothing more and hides the window.
  EXPECT_EQ(refused, 1);
  EXPECT_FALSE(form->isVisible());
}

TEST_F(ViewPartInWindow, TheProgramsOtherWindowsCloseWithTheWindowOnlyOnceItsQuestionsLetIt) {
  Create();
  form->show();
  int closed = 0;
  QObject::connect(form.get(), &TFormMain::Closed, [&] { ++closed; });
  // A window of its own, as the build window and the script forms are, and a modeless
  // dialog of the main window.
  QWidget own(nullptr, Qt::Dialog);
  // own has no parent while dialog is a child of the form, so the test covers both kinds of
  // window.
  QDialog dialog(form.get());
  own.show();
  dialog.show();
  part->AllowClose = false;
  // A refused close leaves both windows open and emits no Closed; the accepted close below hides
  // both and emits Closed once.
  EXPECT_FALSE(form->close());
  EXPECT_TRUE(own.isVisible());
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(closed, 0);
  part->AllowClose = true;
  EXPECT_TRUE(form->close());
  EXPECT_FALSE(own.isVisible());
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(closed, 1);
}

}  // namespace
