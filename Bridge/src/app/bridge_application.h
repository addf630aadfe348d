#pragma once
// app/ is the bridge process: the entry point (main.cpp) and command line, the
// configuration check, start-up and the orderly stop, the status on the bus with its
// health rules, the word to the service manager and the memory lock. It uses engine/,
// the folders below it and dds/.
//
// The process: builds the shared resources and the workers, runs until SIGINT, SIGTERM
// or SIGHUP, then tears everything down in a fixed order. A signal during start-up
// also ends whatever start-up waits in, and the process stops in the same order.

#include "app/bridge_metrics.h"
#include "app/metrics_config.h"
#include "app/service_notifier.h"
#include "app/status_config.h"
#include "app/status_publisher.h"
#include "engine/global_resources.h"
#include "engine/worker.h"

#include <pthread.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class BridgeApplication {
 public:
  virtual ~BridgeApplication();  // the shutdown sequence

  // 0 after an orderly stop by signal, 1 when initialising or starting failed.
  int run(int argc, char** argv);
  // True when the resources exist and every selected worker was created.
  bool initialize(std::string& mode, const GlobalResources::ContextSource& context_source = {});
  static void signal_handler(int);
  // The configuration file: BRIDGE_CONFIG_FILE when it is set (even empty), else
  // bridge_config.json in the working directory; `from_environment` says which.
  static std::string config_path(bool& from_environment);

 private:
  // Everything of run() between installing and clearing the signal handlers.
  int start_and_wait(std::string& mode);
  bool create_workers(const std::string& path, std::string& mode);
  void wait_for_stop();

  std::shared_ptr<GlobalResources> resources_;
  std::vector<std::shared_ptr<Worker>> workers_;
  std::string config_path_;
  std::optional<StatusConfig> status_config_;
  std::unique_ptr<StatusPublisher> status_;
  std::optional<MetricsConfig> metrics_config_;
  std::unique_ptr<MetricsServer> metrics_;
  ServiceNotifier service_;
  RunStart run_start_;
  std::atomic<bool> stop_requested_{false};
  // The thread that runs start-up and waits: a signal taken by another thread is
  // passed on to it, so that its wait ends too.
  pthread_t main_thread_{};

  // The instance the signal handler acts on, set while run() starts and waits.
  static std::atomic<BridgeApplication*> current_instance_;
};
