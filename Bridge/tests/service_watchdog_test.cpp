// The bridge under a service manager, played by this test with a notify socket of its
// own: READY=1 once it runs, WATCHDOG=1 while every loop makes progress, none while a
// worker is stuck, STOPPING=1 when it stops. The stuck worker is honest: the IMU's
// request thread in an exchange with a silent line and long read pauses ("sleep_
// microseconds" of 2 s, five of them), much longer than a healthy exchange takes.
#include "bus_client.h"
#include "pty_pair.h"
#include "sim_robot.h"

#include "dds/TalvexPubSubTypes.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace test_support;

namespace {

// The service manager's end of the notify protocol: one datagram per message.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    unlink(path.c_str());
    socket_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    bound_ = socket_ >= 0 && bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~NotifySocket() {
    if (socket_ >= 0) close(socket_);
    unlink(path_.c_str());
  }

  bool bound() const { return bound_; }

  // The next message, or nothing when none came within `wait`.
  std::optional<std::string> next(std::chrono::milliseconds wait) {
    pollfd entry{socket_, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    char buffer[4096];
    const ssize_t size = recv(socket_, buffer, sizeof buffer, 0);
    if (size < 0) return std::nullopt;
    return std::string(buffer, static_cast<size_t>(size));
  }

  // Reads until a message starting with `wanted` came (true) or none came for `wait`;
  // counts the WATCHDOG=1 messages on the way.
  bool read_until(const std::string& wanted, std::chrono::milliseconds wait, int* pings = nullptr) {
    while (const auto message = next(wait)) {
      if (message->rfind(wanted, 0) == 0) return true;
      if (pings != nullptr && *message == "WATCHDOG=1") ++*pings;
    }
    return false;
  }

 private:
  std::string path_;
  int socket_ = -1;
  bool bound_ = false;
};

TEST(ServiceWatchdog, PingsOnlyWhileEveryWorkerMakesProgress) {
  const std::string folder = test_folder("watchdog");
  NotifySocket manager(folder + "/notify");
  ASSERT_TRUE(manager.bound());
  PtyPair line;
  ASSERT_TRUE(line.ok());

  const std::string prefix = "watchdog" + std::to_string(getpid()) + "/";
  Json::Value config;
  config["topic_prefix"] = prefix;
  Json::Value& imu = config["devices"]["IMU_1"];
  imu["type"] = "IMU";
  imu["serial_port"] = line.path();
  imu["baud_rate"] = 921600;
  imu["sleep_microseconds"] = 2000000;
  config["workers"].append(worker("IMUStateWorker", "imu_state"));
  auto bridge = start_bridge(config, folder, {"use_imu"},
                             {{"NOTIFY_SOCKET", folder + "/notify"}, {"WATCHDOG_USEC", "1000000"}});
  ASSERT_TRUE(bridge);

  const auto ready = manager.next(10s);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->rfind("READY=1\n", 0), 0u) << *ready;
  int pings = 0;
  while (pings < 3 && manager.next(5s) == std::optional<std::string>("WATCHDOG=1")) ++pings;
  ASSERT_EQ(pings, 3);

  // One request puts the IMU's thread into a ten-second exchange with the silent line.
  auto context = orvek::dds::Context::create();
  ASSERT_TRUE(context);
  BusClient<Talvex::IMUStateRequestPubSubType, Talvex::IMUStateResponsePubSubType> bus(context, prefix + "imu_state");
  ASSERT_TRUE(bus.wait_matched());
  Talvex::IMUStateRequest request;
  request.target = "IMU_1";
  ASSERT_TRUE(bus.publish(request));

  ASSERT_TRUE(manager.read_until("STATUS=No progress: IMU_1 in IMUStateWorker", 10s));
  int pings_while_stuck = 0;
  ASSERT_TRUE(manager.read_until("STATUS=Running", 30s, &pings_while_stuck));
  EXPECT_EQ(pings_while_stuck, 0);
  EXPECT_TRUE(bridge->wait_for_line("Watchdog: IMU_1 in IMUStateWorker made no progress", 1s));
  // The exchange ended (without a frame) and the thread waits again: pings resume.
  EXPECT_TRUE(manager.read_until("WATCHDOG=1", 10s));
  EXPECT_TRUE(bus.wait_for_responses(1, 10s));

  bridge->send_signal(SIGINT);
  EXPECT_TRUE(manager.read_until("STOPPING=1", 20s));
  EXPECT_EQ(bridge->wait_exit(20s), 0);
}

}  // namespace
