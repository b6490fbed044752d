#pragma once
// A stored task read straight from its text, for the shape this engine writes: plain strings
// without escapes, whole numbers, the known members once each. Loading a long history spends
// most of its time building JSON values; this skips them. Anything else (an escape, an unknown
// or repeated member, another letter case, a fraction, a null where a value belongs, text that
// is not UTF-8) is refused, and the general decoder, which stays the judge, reads that entry.
#include <string_view>

#include "engine/task/task_record.h"

namespace zephyn::stateForm {

// True when `text` is exactly one entry of the plain shape; `out` then holds what
// fromJson(decode(text)) would give. False leaves `out` in an unspecified state.
bool readPlainTask(std::string_view text, PersistedTaskMeta& out);

}  // namespace zephyn::stateForm
