// Conversion presets: a named, categorised set of output settings that writes
// itself into a converter's options, and the ordered list that holds presets.
//
// Ownership: a list destroys, in its own destructor, every preset it still
// holds; a preset in no list belongs to whoever made it. A preset that is
// destroyed while in a list leaves the list first, so the two never destroy
// each other twice.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/AVConvertOptions.h"
#include "media/StringList.h"

class TAVConverter;
class TAVProfileList;
class TIniFile;

class TAVProfile : public TPersistent {
 public:
  TAVProfile() = default;
  ~TAVProfile() override;
  TAVProfile(const TAVProfile&) = delete;
  TAVProfile& operator=(const TAVProfile&) = delete;

  const char* ClassName() const override { return "TAVProfile"; }

  const std::string& Description() const { return FDescription; }
  void SetDescription(const std::string& v) { FDescription = v; }
  virtual std::string GetExtension() const { return FExtension; }
  virtual void SetExtension(const std::string& v) { FExtension = v; }
  const std::string& Category() const { return FCategory; }
  void SetCategory(const std::string& v) { FCategory = v; }

  TAVProfileList* ProfileList() const { return FProfileList; }
  // Leaves the current list (if any) and joins the end of v (if any); v being
  // the current list changes nothing.
  void SetProfileList(TAVProfileList* v);
  // Position in the list, -1 when in no list.
  int Index() const;
  // Moves the preset within its list; the value is clamped to the list.
  void SetIndex(int v);

  // Writes or reads this preset's keys in section "Profile" of the ini, each
  // key suffixed with the decimal text of Index.
  void SaveToFile(TIniFile& AIni, int Index) const { DoSaveProfile(AIni, Index); }
  void LoadFromFile(TIniFile& AIni, int Index) { DoLoadProfile(AIni, Index); }

  // Writes the preset's settings into the converter's options; true when done.
  virtual bool ApplyProfile(TAVConverter& AVConverter) = 0;

 protected:
  virtual void DoSaveProfile(TIniFile& AIni, int Index) const;
  virtual void DoLoadProfile(TIniFile& AIni, int Index);

 private:
  friend class TAVProfileList;
  std::string FDescription;
  std::string FExtension;
  std::string FCategory;
  TAVProfileList* FProfileList = nullptr;
};

class TAVProfileList {
 public:
  TAVProfileList() = default;
  // Destroys the presets it still holds, the last first.
  ~TAVProfileList();
  TAVProfileList(const TAVProfileList&) = delete;
  TAVProfileList& operator=(const TAVProfileList&) = delete;

  // Appends the preset, which the list then holds (and destroys with itself).
  // The caller hands only presets that no list holds.
  void AddProfile(TAVProfile* Profile);
  // Removes the preset when the list holds it; it then belongs to the caller.
  void RemoveProfile(TAVProfile* Profile);
  // Removes and destroys every custom audio or video preset; others stay.
  void Clear();

  // Raises "List index out of bounds (%d)" for a position outside the list.
  TAVProfile* Profiles(int Index) const;
  // No preset class copies another: always raises the assignment error.
  void SetProfile(int Index, const TAVProfile* Value);
  int ProfileCount() const { return static_cast<int>(FProfiles.size()); }

  const TStringList& Categories() const { return FCategories; }
  TStringList& Categories() { return FCategories; }
  void SetCategories(const TStringList& v) { FCategories.Assign(v); }

 private:
  friend class TAVProfile;
  std::vector<TAVProfile*> FProfiles;
  TStringList FCategories;
};

// Creates a preset of a registered class by its name ("TAVCustomVideoProfile"),
// or returns nullptr for a name that is not registered.
// TAVX264Profile, a temporary of the H.264 presets, is not registered.
std::unique_ptr<TAVProfile> CreateProfileByClassName(const std::string& ClassName);
