#include "engine/transfer/overlap_check.h"

#include <algorithm>
#include <array>

#include "base/messages.h"
#include "engine/transfer/segment_attempt.h"

namespace zephyn {

std::optional<SegmentOutcome> compareOverlap(const PartFile& file, std::int64_t at,
                                             std::span<const char> bytes,
                                             std::optional<std::string>& note) {
  std::array<char, kOverlapCheckBytes> held;
  const std::span<char> into = std::span<char>(held).first(bytes.size());
  // A part file that cannot be read at bytes it holds cannot vouch for them either.
  if (file.readAt(into, at) && std::equal(into.begin(), into.end(), bytes.begin())) {
    return std::nullopt;
  }
  // Bytes that another program cut from the part file, or a file put in its place, are lost
  // here, not sent wrong by the server: only they are fetched again.
  const std::int64_t upTo = at + static_cast<std::int64_t>(bytes.size());
  if (const PartFileDamage damage = file.inspectAt(file.path(), upTo);
      damage != PartFileDamage::None) {
    return SegmentOutcome::startOver(restartFor(damage),
                                     Error("read " + file.path() + ": the part file lost bytes"));
  }
  note = say(Msg::LogOverlapMismatch, {upTo, bytes.size()});
  return SegmentOutcome::startOver(TransferRestart::ResourceChanged,
                                   Error(say(Msg::OverlapMismatch, {upTo})));
}

}  // namespace zephyn
