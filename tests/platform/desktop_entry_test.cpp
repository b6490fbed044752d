/*
 * Compares raw program paths with the text expected in an Exec line, then searches whole generated
 * entries for their complete Exec and MimeType lines.
 */
#include "platform/desktop_entry.h"

#include <gtest/gtest.h>

namespace zephyn {
namespace {

TEST(DesktopEntry, ExecArgumentsSurviveTheEntryParser) {
  struct Case {
    std::string arg;
    std::string exec;  // as written in the file, after both escape layers
  };
  const Case cases[] = {
      {"/usr/bin/zephyn", "/usr/bin/zephyn"},
      {"/opt/My Apps/zephyn", "\"/opt/My Apps/zephyn\""},
      {"/opt/100%/zephyn", "/opt/100%%/zephyn"},
      {"/opt/a\"b", "\"/opt/a\\\\\"b\""},
      {"/opt/a\\b", "\"/opt/a\\\\\\\\b\""},
      {"/opt/$HOME/`x`", "\"/opt/\\\\$HOME/\\\\`x\\\\`\""},
      {"/opt/it's;here", "\"/opt/it's;here\""},
      {"/opt/new\nline", "\"/opt/new\\nline\""},
      {"", "\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    // Quoting comes first and string escaping second: the single backslash in /opt/a\b is doubled
    // by execArgument and doubled again by entryStringValue, so the file holds four.
    EXPECT_EQ(entryStringValue(execArgument(c.arg)), c.exec);
  }
}

TEST(DesktopEntry, EntriesStartTheEngineWithTheirArguments) {
  // The newlines at both ends pin a whole line, so the quotes cover the path alone.
  EXPECT_NE(autostartEntry("/a b/z").find("\nExec=\"/a b/z\" --headless\n"), std::string::npos);
  std::string handler = schemeHandlerEntry("/usr/bin/zephyn");
  EXPECT_NE(handler.find("\nExec=/usr/bin/zephyn %u\n"), std::string::npos);
  EXPECT_NE(handler.find("\nMimeType=x-scheme-handler/zephyn;x-scheme-handler/korvanix;\n"),
            std::string::npos);
}

}  // namespace
}  // namespace zephyn
