// The log-level option (names or numbers) and the syslog priority of each level.
#include "core/level_option.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include "core/log.h"

namespace {

// Set stores through the pointer, and String prints the number even when a name was given: "Warn"
// leaves 3 and prints "3". Numbers may carry a base prefix, as "0x5" does.
TEST(LevelOption, NamesInAnyCaseAndNumbers) {
  int64_t level = 4;
  qv::config::LevelValue v(&level);
  const std::pair<const char*, int64_t> good[] = {{"DEBUG", 6},    {"debug", 6},  {"Warn", 3},
                                                  {"DISABLED", 0}, {"SOURCE", 7}, {"2", 2},
                                                  {"0x5", 5}};
  for (const auto& [text, want] : good) {
    ASSERT_TRUE(v.Set(text)) << text;
    EXPECT_EQ(level, want) << text;
    EXPECT_EQ(v.String(), std::to_string(want));
  }
  auto bad = v.Set("LOUD");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "not a level number or one of DISABLED, FATAL, ERROR, WARN, INFO, VERBOSE, DEBUG, "
            "SOURCE");
  // The 5 comes from "0x5", the last row of the table, so reordering the rows changes this value.
  EXPECT_EQ(level, 5);  // unchanged by the refused value
}

// VERBOSE and DEBUG share LOG_DEBUG because syslog has no lower priority to tell them apart.
TEST(LevelOption, SyslogPriorities) {
  const std::pair<int, int> cases[] = {
      {qv::log::FATAL, LOG_CRIT}, {qv::log::ERROR, LOG_ERR},     {qv::log::WARN, LOG_WARNING},
      {qv::log::INFO, LOG_INFO},  {qv::log::VERBOSE, LOG_DEBUG}, {qv::log::DEBUG, LOG_DEBUG},
  };
  for (const auto& [level, priority] : cases)
    EXPECT_EQ(qv::log::SyslogPriority(level), priority) << level;
}

}  // namespace
