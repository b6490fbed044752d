#pragma once
// Files carried inside the executable, embedded at build time from the ui/ and extension/
// folders of the source tree.
#include <span>
#include <string_view>

namespace zephyn {

struct EmbeddedFile {
  std::string_view path;  // relative to the embedded folder, with '/' separators
  std::string_view data;
};

namespace embedded {
std::span<const EmbeddedFile> uiFiles();
std::span<const EmbeddedFile> extensionFiles();
}  // namespace embedded

// The file at `path` in `files`, or nullptr.
const EmbeddedFile* findEmbedded(std::span<const EmbeddedFile> files, std::string_view path);

}  // namespace zephyn
