#include "engine/transfer/segment_outcome.h"

namespace zephyn {

TransferRestart restartFor(PartFileDamage damage) {
  switch (damage) {
    case PartFileDamage::Shortened:
      return TransferRestart::PartFileShortened;
    case PartFileDamage::Gone:
      return TransferRestart::PartFileGone;
    case PartFileDamage::None:
      break;
  }
  return TransferRestart::None;
}

}  // namespace zephyn
