/*
 * Decides a download's name, category and folder in two passes, then derives its target, part and
 * metadata paths. initialPlacement() works from the creator's choices and the address, leaving an
 * unknown name empty; placeAfterProbe() replaces only what is still empty, placeholder or general.
 * claimFiles() then turns the result into paths.
 */
#include "engine/placement.h"

#include "base/files.h"
#include "engine/names.h"

namespace zephyn {
namespace {

constexpr std::size_t kPlaceholderIdDigits = 6;

// Changes only a first letter from a to z, where 32 is the ASCII distance to the capital: "video"
// becomes "Video".
std::string titleCase(std::string_view word) {
  std::string out(word);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 32);
  return out;
}

bool hasSubfolder(const FolderRule& rule, std::string_view category) {
  return rule.perCategory && !category.empty() && category != category::kGeneral;
}

std::string folderFor(const FolderRule& rule, std::string_view category) {
  return hasSubfolder(rule, category) ? joinPath(rule.root, titleCase(category)) : rule.root;
}

// The name extractFileName makes up when the address names nothing: download_<time>.bin.
bool isMadeUpName(std::string_view name) {
  if (!name.starts_with(kPlaceholderNamePrefix) || !name.ends_with(".bin")) return false;
  // The part between prefix and suffix must be all digits, so download_notes.bin counts as a real
  // name.
  const std::string_view digits =
      name.substr(kPlaceholderNamePrefix.size(),
                  name.size() - kPlaceholderNamePrefix.size() - std::string_view(".bin").size());
  return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

Placement initialPlacement(std::string_view url, std::string_view fileName,
                           std::string_view category, std::string_view saveDir,
                           const FolderRule& rule) {
  Placement p;
  p.fileName = fileName.empty() ? "" : SanitizeFileName(fileName);
  // Must come before the folder is chosen, which depends on the category.
  p.category = category.empty() ? CategorizeFile(fileName.empty() ? url : fileName, "")
                                : std::string(category);
  p.saveDir = saveDir.empty() ? folderFor(rule, p.category) : std::string(saveDir);
  return p;
}

Placement placeAfterProbe(Placement p, const ProbeResult& probe, const FolderRule* rule) {
  if (p.fileName.empty() || p.fileName.starts_with(kPlaceholderNamePrefix)) {
    p.fileName = probe.fileName;
  }
  if (p.category.empty() || p.category == category::kGeneral) {
    p.category = probe.category;
    // A probe that still answers "general" leaves the folder alone. With a per-category rule,
    // "video" moves it to the root's "Video" subfolder.
    if (rule && hasSubfolder(*rule, p.category)) p.saveDir = folderFor(*rule, p.category);
  }
  return p;
}

// The shared prefix is what lets placeAfterProbe() recognise and replace this name. An id shorter
// than six characters is used whole.
std::string placeholderName(std::string_view taskId) {
  return std::string(kPlaceholderNamePrefix) + std::string(taskId.substr(0, kPlaceholderIdDigits));
}

std::string nameFromAddress(std::string_view url, std::string_view taskId) {
  const std::string address(url);
  // No reply exists yet, so the headers are empty and the address stands for both URLs.
  const std::string name = extractFileName(HttpHeaders{}, address, address);
  if (isMadeUpName(name)) return placeholderName(taskId);
  return SanitizeFileName(name);
}

TaskFiles claimFiles(TargetPathClaims* claims, const std::string& owner,
                     const Placement& placement) {
  return filesBeside(claims ? claims->claimUnique(owner, placement.saveDir, placement.fileName)
                            : resolveUniqueFilePath(placement.saveDir, placement.fileName));
}

TaskFiles filesBeside(std::string targetPath) {
  TaskFiles files;
  files.partPath = targetPath + std::string(kPartFileSuffix);
  files.metaPath = targetPath + std::string(kMetaFileSuffix);
  // Moved last, because both other paths are built from it.
  files.targetPath = std::move(targetPath);
  return files;
}

}  // namespace zephyn
