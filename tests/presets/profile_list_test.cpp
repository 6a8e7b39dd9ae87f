/*
 * Checks how TAVProfileList orders and owns presets. A list destroys its presets, last first.
 * Deleting a preset takes it out of its list. SetIndex moves a preset within its list, and
 * SetProfileList or AddProfile moves it between lists. Clear destroys only custom presets. Bad
 * indexes and assignments between classes throw EAVError. TProbeProfile logs its description when
 * destroyed, so each test can see which presets a list deleted and in what order.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "media/errors.h"
#include "presets/AVCustomProfile.h"
#include "presets/AVTargetProfile.h"

namespace {

// A custom preset that records its destruction by description.
class TProbeProfile : public TAVCustomAudioProfile {
 public:
  // The log must outlive the probe, because the destructor writes to it.
  TProbeProfile(std::string name, std::vector<std::string>* log) : log_(log) {
    SetDescription(std::move(name));
  }
  ~TProbeProfile() override { log_->push_back(Description()); }

 private:
  std::vector<std::string>* log_;
};

// Joins the descriptions, so "1245" reads directly as the order of presets in the list.
std::string Order(const TAVProfileList& list) {
  std::string s;
  for (int i = 0; i < list.ProfileCount(); ++i) s += list.Profiles(i)->Description();
  return s;
}

// A list of presets "1" to "5".
void Fill(TAVProfileList& list, std::vector<std::string>* log, int n = 5) {
  // The list takes ownership of each new probe; destroying the list logs them.
  for (int i = 1; i <= n; ++i) list.AddProfile(new TProbeProfile(std::to_string(i), log));
}

}  // namespace

TEST(ProfileList, NewListIsEmpty) {
  TAVProfileList list;
  EXPECT_EQ(list.ProfileCount(), 0);
  EXPECT_EQ(list.Categories().Count(), 0);
}

TEST(ProfileList, DestroysHeldPresetsLastFirst) {
  std::vector<std::string> log;
  {
    TAVProfileList list;
    Fill(list, &log, 3);
  }
  EXPECT_EQ(log, (std::vector<std::string>{"3", "2", "1"}));
}

TEST(ProfileList, DestroyedPresetLeavesItsList) {
  std::vector<std::string> log;
  TAVProfileList list;
  Fill(list, &log);
  // Later presets shift down and their Index follows: "5" is now at 3.
  delete list.Profiles(2);
  EXPECT_EQ(Order(list), "1245");
  EXPECT_EQ(list.Profiles(3)->Index(), 3);
}

TEST(ProfileList, IndexMovesWithinTheList) {
  struct Case {
    int from, to;
    const char* order;
  };
  // A target out of range is clamped: 99 moves the preset to the end and -7 to the front.
  for (Case c : {Case{0, 3, "23415"}, Case{0, 99, "23451"}, Case{4, -7, "51234"},
                 Case{2, 2, "12345"}}) {
    std::vector<std::string> log;
    TAVProfileList list;
    Fill(list, &log);
    TAVProfile* p = list.Profiles(c.from);
    p->SetIndex(c.to);
    EXPECT_EQ(Order(list), c.order) << c.from << " -> " << c.to;
    EXPECT_EQ(list.Profiles(p->Index()), p);
  }
}

TEST(ProfileList, PresetOutsideAListHasNoIndex) {
  TAVCustomVideoProfile p;
  EXPECT_EQ(p.Index(), -1);
  // Without a list, SetIndex has no effect.
  p.SetIndex(3);
  EXPECT_EQ(p.Index(), -1);
  EXPECT_EQ(p.ProfileList(), nullptr);
}

TEST(ProfileList, MovingBetweenLists) {
  std::vector<std::string> log;
  TAVProfileList a, b;
  Fill(a, &log, 3);
  b.AddProfile(new TProbeProfile("x", &log));
  TAVProfile* two = a.Profiles(1);

  // Setting a preset's own list leaves its position unchanged.
  two->SetProfileList(&a);  // its own list: not even its position changes
  EXPECT_EQ(Order(a), "123");

  two->SetProfileList(&b);
  EXPECT_EQ(Order(a), "13");
  EXPECT_EQ(Order(b), "x2");
  EXPECT_EQ(two->ProfileList(), &b);

  // Detaching hands ownership to the caller, who deletes it; only "2" is logged.
  two->SetProfileList(nullptr);  // now the caller's
  EXPECT_EQ(Order(b), "x");
  EXPECT_EQ(two->ProfileList(), nullptr);
  delete two;
  EXPECT_EQ(log, std::vector<std::string>{"2"});

  // Adding a preset that a list holds moves it: no list holds it twice.
  TAVProfile* one = a.Profiles(0);
  // Adding a preset the list already holds moves it to the end.
  a.AddProfile(one);
  EXPECT_EQ(Order(a), "31");
  b.AddProfile(one);
  EXPECT_EQ(Order(a), "3");
  EXPECT_EQ(Order(b), "x1");

  // Removing a preset that the list does not hold is ignored.
  TAVCustomAudioProfile stranger;
  a.RemoveProfile(&stranger);
  EXPECT_EQ(a.ProfileCount(), 1);
}

TEST(ProfileList, ClearDestroysOnlyCustomPresets) {
  std::vector<std::string> log;
  TAVProfileList list;
  list.AddProfile(new TProbeProfile("a", &log));
  list.AddProfile(new TAVVcdProfile);
  list.AddProfile(new TProbeProfile("b", &log));
  // Clear destroys the custom presets last first and keeps the VCD target preset.
  list.Clear();
  ASSERT_EQ(list.ProfileCount(), 1);
  EXPECT_STREQ(list.Profiles(0)->ClassName(), "TAVVcdProfile");
  EXPECT_EQ(log, (std::vector<std::string>{"b", "a"}));
}

TEST(ProfileList, IndexErrorsAndAssignment) {
  std::vector<std::string> log;
  TAVProfileList list;
  Fill(list, &log, 2);
  for (int bad : {-1, 2}) {
    try {
      list.Profiles(bad);
      ADD_FAILURE() << bad;
    } catch (const EAVError& e) {
      EXPECT_EQ(e.what(), "List index out of bounds (" + std::to_string(bad) + ")");
    }
  }
  TAVCustomVideoProfile other;
  try {
    // SetProfile refuses a preset of another class and also a null one. Both throw and leave the
    // list unchanged.
    list.SetProfile(0, &other);
    ADD_FAILURE();
  } catch (const EAVError& e) {
    EXPECT_STREQ(e.what(), "Cannot assign a TAVCustomVideoProfile to a TAVCustomAudioProfile");
  }
  EXPECT_THROW(list.SetProfile(1, nullptr), EAVError);
  EXPECT_EQ(Order(list), "12");
}

TEST(ProfileList, ClassesMadeByName) {
  for (const char* name : {"TAVVcdProfile", "TAVSVcdProfile", "TAVDvdProfile", "TAVDvProfile",
                           "TAVDv50Profile", "TAVImageProfile", "TAVCustomAudioProfile",
                           "TAVCustomVideoProfile"}) {
    auto p = CreateProfileByClassName(name);
    ASSERT_TRUE(p) << name;
    EXPECT_STREQ(p->ClassName(), name);
  }
  // Unknown names and the base class yield no preset.
  EXPECT_FALSE(CreateProfileByClassName("TAVX264Profile"));
  EXPECT_FALSE(CreateProfileByClassName("TAVProfile"));
}
