/*
 * Checks the job register against the action table: which actions and outside controls each run
 * kind refuses while it runs, and how nested or stray Begin and End calls are counted per kind.
 */
#include "uJobRegister.h"

#include <gtest/gtest.h>

#include "TF_ViewPart.h"

namespace {

// What each kind of job leaves free: the rule every action and control is held to.
TEST(JobRegister, EachKindRefusesWhatItHoldsAndLeavesTheRest) {
  struct Case {
    TRunKind Kind;
    std::vector<TActionId> Refused;
    std::vector<TActionId> Free;
    // Whether each control outside the action table is expected to be free during the job.
    bool FlashFileBox, DriverCombo, SerialViews;
  };
  const Case cases[] = {
      {rkFlash, {acPrgFlash, acPrgConfig, acCppCplMake, acScrExec, acCppPrjOpen, acFileExit},
       {acPrgBreak, acCppPrjSaveAs, acScrStop, acTestTarvoDtTerm}, true, false, false},
      {rkBuild, {acPrgFlash, acCppPrjSaveAs, acCppPrjNew, acCppPrjClose, acCppCplClean, acScrExec},
       {acPrgBreak, acScrStop, acTestTarvoDtTerm, acCppFileSave}, false, false, true},
      {rkScript, {acPrgFlash, acCppCplMake, acScrExec, acScrLoadBubble, acFileExit},
       {acScrStop, acCppPrjSaveAs, acTestTarvoDtTerm}, true, false, true},
      {rkFormEvent, {acPrgFlash, acCppCplMake, acScrExec, acFileExit},
       {acScrStop, acCppPrjSaveAs, acTestOszilloscope}, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(RunKindName(c.Kind));
    TJobRegister jobs;
    // This confirms the refused actions were free before Begin, so each refusal comes from the job
    // and not from the action itself.
    for (TActionId id : c.Refused) EXPECT_TRUE(jobs.Free(ActionNeeds(id))) << ActionName(id) << " before the job";
    jobs.Begin(c.Kind);
    EXPECT_TRUE(jobs.IsRunning());
    EXPECT_TRUE(jobs.IsRunning(c.Kind));
    for (TActionId id : c.Refused) {
      EXPECT_FALSE(jobs.Free(ActionNeeds(id))) << ActionName(id);
      // With one job running, Holder must name that job's kind.
      EXPECT_EQ(jobs.Holder(ActionNeeds(id)), c.Kind) << ActionName(id);
    }
    for (TActionId id : c.Free) EXPECT_TRUE(jobs.Free(ActionNeeds(id))) << ActionName(id);
    EXPECT_EQ(jobs.Free(kFlashFileBoxNeeds), c.FlashFileBox);
    EXPECT_EQ(jobs.Free(kDriverComboNeeds), c.DriverCombo);
    EXPECT_EQ(jobs.Free(kSerialViewsNeeds), c.SerialViews);
    jobs.End(c.Kind);
    EXPECT_FALSE(jobs.IsRunning());
    EXPECT_EQ(jobs.Held(), jhNone);
  }
}

// A form's event inside a script's wait: what both hold stays held until the last ends,
// and an End that had no Begin frees nothing early.
TEST(JobRegister, NestedJobsHoldUntilTheLastEnds) {
  TJobRegister jobs;
  jobs.Begin(rkScript);
  jobs.Begin(rkFormEvent);
  jobs.Begin(rkFormEvent);
  jobs.End(rkFormEvent);
  // An End for a kind that never began is ignored, and its count stays at zero.
  jobs.End(rkBuild);
  EXPECT_TRUE(jobs.IsRunning(rkFormEvent));
  // The script is named over the form's event because Holder scans kinds in order, and rkScript
  // (2) comes before rkFormEvent (3).
  EXPECT_EQ(jobs.Holder(jhBubble), rkScript);
  jobs.End(rkScript);
  // One form's event is still counted (two Begins, one End so far), so it alone now holds the
  // bubble.
  EXPECT_EQ(jobs.Holder(jhBubble), rkFormEvent);
  jobs.End(rkFormEvent);
  EXPECT_TRUE(jobs.Free(jhTurn | jhBubble));
  EXPECT_EQ(jobs.Holder(jhTurn), std::nullopt);
  // A further End on a count already at zero leaves it at zero, so the flash that follows holds
  // only jhTurn, jhPort and jhDrivers.
  jobs.End(rkFormEvent);
  jobs.Begin(rkFlash);
  EXPECT_FALSE(jobs.Free(jhPort));
  EXPECT_TRUE(jobs.Free(jhProject | jhFlashFile | jhBubble));
}

}  // namespace
