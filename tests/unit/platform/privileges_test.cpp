/*
 * Checks how elevation is derived from a user id and capability sets, and how PrivilegeState
 * remembers its answers. ElevationOf gets hand-made credentials, so the table needs no special
 * rights; one further test compares the running process with its own credentials. The
 * PrivilegeState tests inject counting callbacks through Probes, which shows both the answers and
 * how often each was computed.
 */
#include "platform/privileges.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <unistd.h>

using namespace qv::platform;

namespace {

// A capability number is a bit position in a 64-bit set, so the 1 is widened before the shift.
// CAP_NET_ADMIN (12) and CAP_NET_RAW (13) together give 0x3000.
constexpr std::uint64_t Bit(int cap) {
  return std::uint64_t{1} << cap;
}

TEST(Privileges, ElevationFromCredentials) {
  const std::uint64_t both = Bit(CAP_NET_RAW) | Bit(CAP_NET_ADMIN);
  struct Case {
    const char* name;
    ProcessCredentials creds;
    int want;
  } cases[] = {
      {"root", {.euid = 0, .ok = true}, kElevatedAdmin},
      {"root even without capability data", {.euid = 0, .ok = false}, kElevatedAdmin},
      {"both capture capabilities effective",
       {.euid = 1000, .effective = both, .ok = true},
       kElevatedAdmin},
      {"raw socket alone is not enough",
       {.euid = 1000, .effective = Bit(CAP_NET_RAW), .permitted = both, .ok = true},
       kUnelevatedAdmin},
      {"permitted but not raised", {.euid = 1000, .permitted = both, .ok = true}, kUnelevatedAdmin},
      {"plain user", {.euid = 1000, .ok = true}, kNotAdmin},
      {"unreadable capabilities", {.euid = 1000, .effective = both, .ok = false}, kNotAdmin},
  };
  for (const Case& c : cases) EXPECT_EQ(ElevationOf(c.creds), c.want) << c.name;
}

TEST(Privileges, ThisProcessMatchesItsCredentials) {
  ProcessCredentials creds = ReadProcessCredentials();
  EXPECT_TRUE(creds.ok);
  EXPECT_EQ(creds.euid, ::geteuid());
  EXPECT_EQ(CurrentProcessHasPrivileges(kWantElevated), ElevationOf(creds) == kElevatedAdmin);
}

struct Probes {
  int adminAnswer = kNotAdmin;
  bool debugAnswer = false;
  int adminCalls = 0;
  int debugCalls = 0;
  // The callbacks capture this, so the Probes object must outlive the state made from it. The
  // comma expressions count the call first and then return the configured answer.
  PrivilegeState State() {
    return PrivilegeState([this] { return ++adminCalls, adminAnswer; },
                          [this] { return ++debugCalls, debugAnswer; });
  }
};

TEST(PrivilegeState, NothingWantedIsTrueWithoutComputing) {
  Probes p;
  PrivilegeState s = p.State();
  EXPECT_TRUE(s.Has(0));
  EXPECT_EQ(p.adminCalls, 0);
  EXPECT_EQ(p.debugCalls, 0);
}

TEST(PrivilegeState, ComputedOnceAndDebugTriedOnce) {
  Probes p{.adminAnswer = kElevatedAdmin, .debugAnswer = false};
  PrivilegeState s = p.State();
  EXPECT_TRUE(s.Has(kWantElevated));
  EXPECT_TRUE(s.Has(kWantAdmin));
  EXPECT_FALSE(s.Has(kWantDebug));
  // Wanted bits are combined with "and": elevation holds, but debug does not, so the whole is
  // false. This is also the second question about debug, and the count of 1 below shows that a
  // failed attempt is remembered.
  EXPECT_FALSE(s.Has(kWantDebug | kWantElevated));
  EXPECT_EQ(p.adminCalls, 1);
  EXPECT_EQ(p.debugCalls, 1);
}

TEST(PrivilegeState, Answers) {
  struct Case {
    int admin;
    bool debug;
    int wanted;
    bool want;
  } cases[] = {
      {kUnelevatedAdmin, true, kWantElevated, false},
      {kUnelevatedAdmin, true, kWantDebug, true},
      {kElevatedAdmin, true, kWantDebug | kWantAdmin, true},
      {kNotAdmin, false, kWantAdmin, false},
  };
  for (const Case& c : cases) {
    Probes p{.adminAnswer = c.admin, .debugAnswer = c.debug};
    PrivilegeState s = p.State();
    EXPECT_EQ(s.Has(c.wanted), c.want) << c.admin << " " << c.debug << " " << c.wanted;
  }
}

}  // namespace
