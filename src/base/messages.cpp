/*
 * Builds the message table at compile time from the shared list and looks texts up in it by
 * enumerator. Filling makes one pass over the pattern, from left to right, and appends to a new
 * string. The table is constant, so calls share no changing state.
 */
#include "base/messages.h"

#include <array>

namespace zephyn {
namespace {

constexpr std::array kCatalogue = {
#define ZEPHYN_MESSAGE_ENTRY(name, id, korean) MessageEntry{Msg::name, id, korean},
    ZEPHYN_MESSAGES(ZEPHYN_MESSAGE_ENTRY)
#undef ZEPHYN_MESSAGE_ENTRY
};

bool isSlotType(char c) {
  return c == 'd' || c == 's' || c == 'm';
}

}  // namespace

std::span<const MessageEntry> messageCatalogue() {
  return kCatalogue;
}

const MessageEntry& messageEntry(Msg msg) {
  return kCatalogue[static_cast<std::size_t>(msg)];
}

std::string_view text(Msg msg) {
  return messageEntry(msg).korean;
}

std::string say(Msg msg, std::initializer_list<MessageArg> args) {
  const std::string_view korean = text(msg);
  std::string out;
  out.reserve(korean.size() + 32);
  for (std::size_t i = 0; i < korean.size();) {
    // "{N:t}" with one digit: no message has ten slots.
    if (korean[i] == '{' && korean.size() - i >= 5 && korean[i + 1] >= '0' &&
        korean[i + 1] <= '9' && korean[i + 2] == ':' && isSlotType(korean[i + 3]) &&
        korean[i + 4] == '}') {
      const auto slot = static_cast<std::size_t>(korean[i + 1] - '0');
      // A slot beyond the given values vanishes: "({0:d}/{1:d})" with only 3 given becomes "(3/)".
      // Surplus values are ignored.
      if (slot < args.size()) out += std::data(args)[slot].text();
      i += 5;
      continue;
    }
    out += korean[i++];
  }
  return out;
}

}  // namespace zephyn
