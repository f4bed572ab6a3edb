// The busiest server ports of a capture file: the hint qv-inspect gives when the binding
// matched nothing.
#include "capture/server_ports.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ServerPorts, TheFixtureServerPortComesFirst) {
  // crud_pymongo: a mock server on 127.0.0.1:33899 (see its truth file), clients on
  // ephemeral ports.
  auto ports =
      qv::capture::BusiestServerPorts(std::string(QV_FIXTURES_DIR) + "/crud_pymongo.pcap", 5);
  ASSERT_TRUE(ports) << ports.error();
  ASSERT_FALSE(ports->empty());
  EXPECT_EQ(ports->front().Port, 33899);
  EXPECT_GT(ports->front().Packets, 10u);
  for (size_t i = 1; i < ports->size(); ++i)
    EXPECT_GE((*ports)[i - 1].Packets, (*ports)[i].Packets);
}

TEST(ServerPorts, UnreadableFile) {
  EXPECT_FALSE(qv::capture::BusiestServerPorts("/nonexistent/x.pcap", 5));
}

}  // namespace
