#pragma once
// The entries of a state file's task list, found without decoding them, so that a long history
// is decoded entry by entry on several threads instead of as one large value.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephyn {

struct SplitState {
  std::string rest;                     // the first value with its task list emptied
  std::vector<std::string_view> tasks;  // each entry's text, in stored order
};

// Null unless the first value of `text` is an object with exactly one member named exactly
// "tasks" whose value is a list, and no member name holds an escape; the caller then decodes
// the text whole, which also judges whatever this does not look at.
// A task list of at least `apartFrom` bytes is scanned in stretches on several threads.
inline constexpr std::size_t kSplitApartFrom = std::size_t{4} << 20;
std::optional<SplitState> splitStateText(std::string_view text,
                                         std::size_t apartFrom = kSplitApartFrom);

}  // namespace zephyn
