// The bridge's figures as Prometheus itself scrapes them: the Debian server, scraping the
// bridge once a second on the test's loopback, shows a polled device's answers growing,
// and the time-outs of a device whose simulator was stopped growing too. An address the
// bridge cannot listen on ends its start-up. Devices on 127.31.1.x, played by devsim.
#include "loopback_http.h"
#include "sim_robot.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using namespace test_support;

namespace {

const char* const kPrometheus = "/usr/bin/prometheus";
constexpr int kMetricsPort = 19464;
constexpr int kPrometheusPort = 19090;
// Prometheus starts, scrapes once a second and answers; a loaded machine is given long.
constexpr auto kValueWait = 90s;

// The body of an HTTP GET of `target` on 127.0.0.1:`port`; empty when there is none.
std::string http_get(int port, const std::string& target) {
  // Bounded: a reply larger than a megabyte is no answer of this test's queries.
  const std::string response = loopback_http_get(port, target, 5s, 1u << 20);
  const size_t body = response.find("\r\n\r\n");
  return body == std::string::npos ? "" : response.substr(body + 4);
}

std::string url_encoded(const std::string& text) {
  std::string encoded;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '_') {
      encoded += static_cast<char>(c);
    } else {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", c);
      encoded += hex;
    }
  }
  return encoded;
}

// The value of the instant vector `query` in Prometheus's HTTP API, when it has one.
std::optional<double> query_value(const std::string& query) {
  const std::string body = http_get(kPrometheusPort, "/api/v1/query?query=" + url_encoded(query));
  Json::Value answer;
  std::istringstream in(body);
  Json::CharReaderBuilder reader;
  std::string error;
  if (!Json::parseFromStream(reader, in, &answer, &error)) return std::nullopt;
  const Json::Value& result = answer["data"]["result"];
  if (!result.isArray() || result.size() != 1 || !result[0]["value"][1].isString()) return std::nullopt;
  return std::stod(result[0]["value"][1].asString());
}

// Waits until `query` has a value above `floor`; the value, or nothing after the wait.
std::optional<double> wait_above(const std::string& query, double floor) {
  const auto deadline = std::chrono::steady_clock::now() + kValueWait;
  std::optional<double> last;
  while (std::chrono::steady_clock::now() < deadline) {
    last = query_value(query);
    if (last && *last > floor) return last;
    // The next scrape is a second away: a few queries in between are enough.
    std::this_thread::sleep_for(200ms);
  }
  ADD_FAILURE() << query << " did not rise above " << floor << "; last value "
                << (last ? std::to_string(*last) : "none");
  return std::nullopt;
}

std::unique_ptr<ChildProcess> start_prometheus(const std::string& folder) {
  const std::string config = folder + "/prometheus.yml";
  std::ofstream(config) << "global:\n"
                           "  scrape_interval: 1s\n"
                           "  evaluation_interval: 1s\n"
                           "scrape_configs:\n"
                           "  - job_name: bridge\n"
                           "    static_configs:\n"
                           "      - targets: ['127.0.0.1:"
                        << kMetricsPort << "']\n";
  ProcessOptions options;
  options.args = {"--config.file=" + config, "--storage.tsdb.path=" + folder + "/tsdb",
                  "--web.listen-address=127.0.0.1:" + std::to_string(kPrometheusPort)};
  options.merge_stderr = true;
  options.working_directory = folder;
  return std::make_unique<ChildProcess>(kPrometheus, options);
}

TEST(MetricsScrape, PrometheusSeesAnswersAndTheTimeOutsOfAStoppedDevice) {
  if (access(kPrometheus, X_OK) != 0) GTEST_SKIP() << kPrometheus << " is not installed (scripts/install-deps.sh)";
  const std::string folder = test_folder("metrics_scrape");
  const SimDevice joint_1{"Joint_1", "MotorV2", "127.31.1.11"};
  const SimDevice joint_2{"Joint_2", "MotorV2", "127.31.1.12"};
  auto devsim_1 = start_devsim({joint_1});
  auto devsim_2 = start_devsim({joint_2});

  Json::Value config;
  config["topic_prefix"] = "metrics_scrape" + std::to_string(getpid()) + "/";
  config["devices"] = device_section({joint_1, joint_2});
  config["workers"].append(worker("PVCStateWorker", "pvc_state", 50));
  config["metrics"]["enabled"] = true;
  config["metrics"]["listen_address"] = "127.0.0.1:" + std::to_string(kMetricsPort);
  auto bridge = start_bridge(config, folder);
  ASSERT_TRUE(bridge);
  EXPECT_TRUE(bridge->wait_for_line("Metrics served on http://127.0.0.1:" + std::to_string(kMetricsPort) + "/metrics"));
  auto prometheus = start_prometheus(folder);

  const std::string answers = R"(talvex_bridge_device_answers_total{device="Joint_1"})";
  const std::optional<double> first = wait_above(answers, 0);
  ASSERT_TRUE(first);
  EXPECT_TRUE(wait_above(answers, *first));
  EXPECT_TRUE(wait_above(R"(talvex_bridge_uptime_seconds{job="bridge"})", 0));

  const std::string timeouts = R"(talvex_bridge_device_timeouts_total{device="Joint_2"})";
  const std::optional<double> before = query_value(timeouts);
  devsim_2->stop();
  const std::optional<double> silent = wait_above(timeouts, before.value_or(0));
  ASSERT_TRUE(silent);
  EXPECT_TRUE(wait_above(timeouts, *silent));

  prometheus->send_signal(SIGTERM);
  EXPECT_EQ(prometheus->wait_exit(30s), 0);
  EXPECT_EQ(stop_process(*bridge), 0);
  devsim_1->stop();
}

TEST(MetricsScrape, AnAddressInUseEndsStartUp) {
  const std::string folder = test_folder("metrics_scrape");
  const int taken = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kMetricsPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(taken, 1), 0);

  Json::Value config;
  config["topic_prefix"] = "metrics_taken" + std::to_string(getpid()) + "/";
  config["devices"] = Json::Value(Json::objectValue);
  config["metrics"]["enabled"] = true;
  config["metrics"]["listen_address"] = "127.0.0.1:" + std::to_string(kMetricsPort);
  auto bridge = launch_bridge(write_config(config, folder), folder);
  EXPECT_EQ(bridge->wait_exit(30s), 1);
  const std::string refusal = "The bridge cannot serve its metrics on 127.0.0.1:" + std::to_string(kMetricsPort) + " (";
  EXPECT_EQ(bridge->count_lines(refusal), 1u);
  EXPECT_EQ(bridge->count_lines("Failed to startup application."), 1u);
  EXPECT_EQ(bridge->count_lines("Application has running..."), 0u);
  close(taken);
}

}  // namespace
