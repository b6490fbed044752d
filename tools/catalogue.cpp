// Build-time tool: writes the engine's message catalogue as the module the page reads it from.
//   zephyn_catalogue <output.js>
#include <fstream>
#include <iostream>

#include <nlohmann/json.hpp>

#include "base/messages.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: zephyn_catalogue <output.js>\n";
    return 2;
  }
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const zephyn::MessageEntry& e : zephyn::messageCatalogue()) {
    entries.push_back({{"id", std::string(e.id)}, {"ko", std::string(e.korean)}});
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << "// Made by the build from the engine's message catalogue; do not edit.\n"
      << "export const ENGINE_CATALOGUE = " << entries.dump() << ";\n";
  return out ? 0 : 1;
}
