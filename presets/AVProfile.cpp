/*
 * Implements how presets join and leave lists, the base ini keys of a preset, and creating a
 * preset by class name. A preset and its list point at each other: the list's vector holds the
 * preset and the preset's FProfileList names the list. AddProfile and RemoveProfile update both
 * sides together, so Index, SetIndex and the destructors can rely on them.
 * CreateProfileByClassName walks a fixed registration table of factory functions.
 */
#include "presets/AVProfile.h"

#include <algorithm>

#include "media/errors.h"
#include "presets/AVTargetProfile.h"
#include "presets/IniFile.h"

namespace {
const char* const kSection = "Profile";
}

TAVProfile::~TAVProfile() {
  // Leaving the list here means the list's destructor and Clear never reach a preset that has
  // already been destroyed.
  if (FProfileList) FProfileList->RemoveProfile(this);
}

void TAVProfile::SetProfileList(TAVProfileList* v) {
  if (v == FProfileList) return;
  if (FProfileList) FProfileList->RemoveProfile(this);
  // AddProfile also sets FProfileList; with v null the preset simply ends up in no list.
  if (v) v->AddProfile(this);
}

int TAVProfile::Index() const {
  if (!FProfileList) return -1;
  const auto& all = FProfileList->FProfiles;
  // While FProfileList is set, that list holds this preset, so the search finds it.
  return static_cast<int>(std::find(all.begin(), all.end(), this) - all.begin());
}

void TAVProfile::SetIndex(int v) {
  if (!FProfileList) return;
  auto& all = FProfileList->FProfiles;
  int count = static_cast<int>(all.size());
  // The list holds this preset, so count is at least 1; in a list of 3, SetIndex(7) becomes 2 and
  // SetIndex(-1) becomes 0.
  v = std::clamp(v, 0, count - 1);
  int current = Index();
  if (v == current) return;
  // After the erase the vector has count - 1 entries, so inserting at v (at most count - 1) lands
  // at most at the end.
  all.erase(all.begin() + current);
  all.insert(all.begin() + v, this);
}

void TAVProfile::DoSaveProfile(TIniFile& AIni, int Index) const {
  std::string n = std::to_string(Index);
  AIni.WriteString(kSection, "Description" + n, FDescription);
  // GetExtension is virtual, so a subclass's own extension is what gets written.
  AIni.WriteString(kSection, "Extension" + n, GetExtension());
  AIni.WriteString(kSection, "Category" + n, FCategory);
}

void TAVProfile::DoLoadProfile(TIniFile& AIni, int Index) {
  std::string n = std::to_string(Index);
  // Each current value is passed as the default, so a key missing from the ini leaves its field
  // unchanged.
  SetDescription(AIni.ReadString(kSection, "Description" + n, FDescription));
  SetExtension(AIni.ReadString(kSection, "Extension" + n, GetExtension()));
  SetCategory(AIni.ReadString(kSection, "Category" + n, FCategory));
}

TAVProfileList::~TAVProfileList() {
  // Each preset removes itself from the list as it is destroyed.
  while (!FProfiles.empty()) delete FProfiles.back();
}

void TAVProfileList::AddProfile(TAVProfile* Profile) {
  // A preset is held by one list once: adding one that a list holds moves it
  // to the end of this list (holding it twice would free it twice).
  if (Profile->FProfileList) Profile->FProfileList->RemoveProfile(Profile);
  FProfiles.push_back(Profile);
  Profile->FProfileList = this;
}

void TAVProfileList::RemoveProfile(TAVProfile* Profile) {
  auto it = std::find(FProfiles.begin(), FProfiles.end(), Profile);
  if (it == FProfiles.end()) return;
  FProfiles.erase(it);
  Profile->FProfileList = nullptr;
}

TAVProfile* TAVProfileList::Profiles(int Index) const {
  if (Index < 0 || Index >= ProfileCount())
    throw EAVError(Format("List index out of bounds (%d)", Index));
  return FProfiles[static_cast<size_t>(Index)];
}

void TAVProfileList::SetProfile(int Index, const TAVProfile* Value) {
  Profiles(Index)->Assign(Value);
}

void TAVProfileList::Clear() {
  // Runs from the end because each delete removes that preset from FProfiles, which shifts only
  // the entries after it.
  for (int i = ProfileCount() - 1; i >= 0; --i) {
    TAVProfile* p = FProfiles[static_cast<size_t>(i)];
    if (dynamic_cast<TAVCustomAudioProfile*>(p)) delete p;
  }
}

namespace {
template <class T>
std::unique_ptr<TAVProfile> Make() {
  return std::make_unique<T>();
}

struct TProfileClass {
  const char* name;
  std::unique_ptr<TAVProfile> (*create)();
};

// The classes that can be made by name, in registration order.
const TProfileClass kProfileClasses[] = {
    {"TAVVcdProfile", Make<TAVVcdProfile>},
    {"TAVSVcdProfile", Make<TAVSVcdProfile>},
    {"TAVDvdProfile", Make<TAVDvdProfile>},
    {"TAVDvProfile", Make<TAVDvProfile>},
    {"TAVDv50Profile", Make<TAVDv50Profile>},
    {"TAVImageProfile", Make<TAVImageProfile>},
    {"TAVCustomAudioProfile", Make<TAVCustomAudioProfile>},
    {"TAVCustomVideoProfile", Make<TAVCustomVideoProfile>},
};
}  // namespace

std::unique_ptr<TAVProfile> CreateProfileByClassName(const std::string& ClassName) {
  for (const auto& c : kProfileClasses)
    if (SameText(ClassName, c.name)) return c.create();
  return nullptr;
}
