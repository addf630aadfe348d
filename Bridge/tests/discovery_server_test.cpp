// Discovery through a Fast DDS discovery server: the server, the bridge and bridgectl
// on UDP over the loopback interface only, the two as the server's clients, devsim on
// 127.6.2.x.
#include "ctl_output.h"
#include "loopback_profiles.h"
#include "sim_robot.h"

#include "base/json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

using namespace std::chrono_literals;
using namespace test_support;

namespace {

// The full path of `program` on PATH, or empty.
std::string on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const std::string candidate = folder + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

struct CtlRun {
  int status = -1;
  std::string printed;
  Json::Value response;  // the response line, when one was printed
};

CtlRun bridgectl(const std::vector<std::string>& args, const std::string& profile) {
  ProcessOptions options;
  options.args = args;
  options.env["FASTDDS_DEFAULT_PROFILES_FILE"] = profile;
  options.merge_stderr = true;
  ChildProcess ctl(built_program("tools/bridgectl/bridgectl"), options);
  CtlRun run;
  run.status = ctl.wait_exit(40s);
  for (const std::string& line : ctl.lines()) run.printed += line + "\n";
  run.response = last_printed_sample(ctl.lines());
  return run;
}

TEST(DiscoveryServer, BridgeAndBridgectlFindEachOtherOnlyThroughTheServer) {
  const std::string client_profile = test_profile("fastdds_discovery_client.xml");
  const std::string server_profile = test_profile("fastdds_discovery_server.xml");
  // Nothing starts unless every participant is kept on loopback.
  ASSERT_EQ(fastdds_profile_leaves_loopback(client_profile), "") << client_profile;
  ASSERT_EQ(fastdds_profile_leaves_loopback(server_profile), "") << server_profile;
  // The program that `fastdds discovery` runs, started directly so that the test holds
  // the server's own PID.
  const std::string server_program = on_path("fast-discovery-server");
  ASSERT_FALSE(server_program.empty()) << "fast-discovery-server (fastdds-tools) is not installed";

  const std::string folder = test_folder("discovery_server");
  const std::string prefix = "ds" + std::to_string(getpid()) + "/";
  const std::vector<SimDevice> devices = {{"Joint_1", "MotorV2", "127.6.2.11"}};
  auto devsim = start_devsim(devices);
  Json::Value config;
  config["topic_prefix"] = prefix;
  config["devices"] = device_section(devices);
  config["workers"][0]["name"] = "SystemStateWorker";
  config["workers"][0]["topic"] = "system_state";
  auto bridge = start_bridge(config, folder, {}, {{"FASTDDS_DEFAULT_PROFILES_FILE", client_profile}});
  ASSERT_TRUE(bridge);
  const std::vector<std::string> call = {"call", "system_state", "Joint_1", "--prefix", prefix};

  // Clients of a server do not discover one another by themselves.
  auto alone = call;
  alone.insert(alone.end(), {"--timeout", "1500"});
  const CtlRun unanswered = bridgectl(alone, client_profile);
  EXPECT_EQ(unanswered.status, 3) << unanswered.printed;
  EXPECT_NE(unanswered.printed.find("(nothing serves " + prefix + "system_state)"), std::string::npos)
      << unanswered.printed;

  ProcessOptions server_options;
  server_options.args = {"-x", server_profile};
  server_options.merge_stderr = true;
  ChildProcess server(server_program, server_options);
  ASSERT_TRUE(server.wait_for_line("Server is running", 10s));

  auto answered_call = call;
  answered_call.insert(answered_call.end(), {"--timeout", "20000"});
  const CtlRun answered = bridgectl(answered_call, client_profile);
  ASSERT_EQ(answered.status, 0) << answered.printed;
  EXPECT_EQ(answered.response["source"].asString(), "Joint_1") << answered.printed;
  EXPECT_EQ(answered.response["status"].asString(), "OK") << answered.printed;

  EXPECT_EQ(stop_process(*bridge), 0);
  EXPECT_EQ(stop_process(server), 0);
}

}  // namespace
