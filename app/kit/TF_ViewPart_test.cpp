/*
 * Checks that the action table is consistent: each id's row carries that id and its own name, each
 * name maps back to its id, and an unknown name or an out-of-range id is refused.
 */
#include "TF_ViewPart.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

TEST(ActionTable, EveryIdHasItsOwnRowAndNameAndBack) {
  std::set<std::string> names;
  for (int i = 0; i < acActionCount; ++i) {
    const auto id = static_cast<TActionId>(i);
    const TActionSpec& spec = ActionSpec(id);
    EXPECT_EQ(spec.Id, id) << spec.Name;
    EXPECT_TRUE(names.insert(spec.Name).second) << spec.Name;
    EXPECT_EQ(ActionIdOf(spec.Name), id);
  }
  EXPECT_EQ(ActionIdOf("acNoSuchAction"), acActionCount);
  EXPECT_THROW(ActionSpec(acActionCount), std::out_of_range);
}
