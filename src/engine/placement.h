#pragma once
// Where a download's file goes: its name, category and folder, and the target, part and
// metadata paths. One set of rules decides it when a task is created (from the creator's
// choices and the creation's probe) and again when a run's own probe learns the resource.
#include <string>
#include <string_view>

#include "engine/probe.h"
#include "engine/target_paths.h"

namespace zephyn {

// The folder of a download whose creator chose none: the default folder, with a subfolder per
// category (but "general") when auto-categorising.
struct FolderRule {
  std::string root;
  bool perCategory = false;
};

struct Placement {
  std::string fileName;  // empty until a probe names it
  std::string category;
  std::string saveDir;
};

// Before anything is known but the address: the creator's name (made safe) and category, else
// the category its name or address suggests; the creator's folder, else the rule's.
Placement initialPlacement(std::string_view url, std::string_view fileName,
                           std::string_view category, std::string_view saveDir,
                           const FolderRule& rule);

// What a probe's answer changes: an empty or made-up name becomes the probe's, an empty or
// "general" category the probe's; with `rule` (a creator who chose no folder) the folder then
// follows the new category.
Placement placeAfterProbe(Placement placement, const ProbeResult& probe, const FolderRule* rule);

// The name of a task whose address names no file; its first run's probe replaces it.
std::string placeholderName(std::string_view taskId);
// The name a task shows before (or without) a probe: the file its address names, made safe,
// else the placeholder.
std::string nameFromAddress(std::string_view url, std::string_view taskId);

struct TaskFiles {
  std::string targetPath;
  std::string partPath;  // the target path followed by ".korvan.part"
  std::string metaPath;  // the target path followed by ".korvan.meta"
};
// A free target for the placement, claimed for `owner` so that no other unfinished task takes
// it (without claims: only free on disk), and the files beside it.
TaskFiles claimFiles(TargetPathClaims* claims, const std::string& owner,
                     const Placement& placement);
// The files beside a known target.
TaskFiles filesBeside(std::string targetPath);

}  // namespace zephyn
