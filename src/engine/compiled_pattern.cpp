/*
 * Compiles a pattern into an RE2 object that the caller owns, or prints the reason and aborts.
 */
#include "engine/compiled_pattern.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/strings.h"

namespace zephyn {

std::unique_ptr<const RE2> mustCompile(std::string_view pattern) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  // RE2 would otherwise log the failure itself, beside the message printed below.
  options.set_log_errors(false);
  auto re = std::make_unique<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) {
    fmt::print(stderr, "regexp: Compile({}): {}\n", quoted(pattern), re->error());
    std::abort();
  }
  return re;
}

}  // namespace zephyn
