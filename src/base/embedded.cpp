/*
 * Looks up an embedded file by exact path in a linear scan; the result points into the caller's
 * span.
 */
#include "base/embedded.h"

namespace zephyn {

const EmbeddedFile* findEmbedded(std::span<const EmbeddedFile> files, std::string_view path) {
  for (const EmbeddedFile& f : files) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

}  // namespace zephyn
