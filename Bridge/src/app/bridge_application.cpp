#include "app/bridge_application.h"

#include "base/config_problems.h"
#include "base/json.h"
#include "base/log_event.h"
#include "base/wall_clock.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>

std::atomic<BridgeApplication*> BridgeApplication::current_instance_{nullptr};

namespace {

const char* const kDefaultConfigFile = "bridge_config.json";

// SIGHUP (a closed terminal) stops the bridge like the others: it has no settings to
// read again while it runs.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// While `interrupting`, a system call that a stop signal catches fails with EINTR
// instead of going on, so that start-up ends whatever it waits in (a FIFO, a line).
void install_stop_handlers(void (*handler)(int), bool interrupting) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = interrupting ? 0 : SA_RESTART;
  for (const int signal : kStopSignals) sigaction(signal, &action, nullptr);
}

}  // namespace

int BridgeApplication::run(int argc, char** argv) {
  std::string mode = "no_imu";
  if (argc > 1) mode = argv[1];
  run_start_ = {std::chrono::steady_clock::now(), static_cast<std::uint64_t>(get_current_timestamp())};

  // Installed before anything is built, so that a signal during start-up also ends
  // in the orderly stop.
  stop_requested_ = false;
  main_thread_ = pthread_self();
  current_instance_ = this;
  install_stop_handlers(signal_handler, true);
  const int status = start_and_wait(mode);
  current_instance_ = nullptr;
  return status;
}

int BridgeApplication::start_and_wait(std::string& mode) {
  // A stop during start-up may have cut short what start-up waited in: that is the
  // orderly stop, not a failure.
  if (!initialize(mode)) {
    if (stop_requested_) return 0;
    log_event(LOG_ERR, nullptr, "Failed to initialize application.\n");
    return 1;
  }
  for (const auto& worker : workers_) {
    // Stopped during start-up: the workers not yet started never are.
    if (stop_requested_) return 0;
    if (!worker->run(resources_)) {
      if (stop_requested_) return 0;
      log_event(LOG_ERR, nullptr, "Failed to startup worker [%s]\n", worker->name());
      log_event(LOG_ERR, nullptr, "Failed to startup application.\n");
      return 1;
    }
  }
  if (stop_requested_) return 0;
  if (status_config_->enabled) {
    status_ = start_bridge_status(*resources_, *status_config_, config_path_, mode, run_start_);
    if (!status_) {
      log_event(LOG_ERR, nullptr, "Failed to startup application.\n");
      return 1;
    }
  }
  if (metrics_config_->enabled) {
    metrics_ = MetricsServer::start(*metrics_config_,
                                    std::make_shared<BridgeMetrics>(resources_->devices_, resources_->recorder_,
                                                                    run_start_.steady, resources_->unknown_requests_));
    if (!metrics_) {
      log_event(LOG_ERR, nullptr, "Failed to startup application.\n");
      return 1;
    }
  }
  service_.ready(resources_->progress_);
  install_stop_handlers(signal_handler, false);
  log_event(LOG_INFO, nullptr, "Application has running...\n");
  wait_for_stop();
  return 0;
}

void BridgeApplication::wait_for_stop() {
  while (!stop_requested_) {
    timespec remaining{0, 100000000};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
  }
}

std::string BridgeApplication::config_path(bool& from_environment) {
  const char* env = getenv("BRIDGE_CONFIG_FILE");
  from_environment = env != nullptr;
  return from_environment ? env : kDefaultConfigFile;
}

bool BridgeApplication::initialize(std::string& mode, const GlobalResources::ContextSource& context_source) {
  bool from_environment = false;
  const std::string path = config_path(from_environment);
  if (!from_environment) {
    log_event(LOG_NOTICE, nullptr,
              "Load config file from bridge_config.json since environment BRIDGE_CONFIG_FILE dose not define.\n");
  }
  config_path_ = path;
  resources_ = GlobalResources::create(path, mode, context_source);
  if (!resources_) return false;
  ConfigProblems problems(path);
  status_config_ = read_status_config(resources_->config_, problems);
  if (!status_config_) return false;
  metrics_config_ = read_metrics_config(resources_->config_, problems);
  if (!metrics_config_) return false;
  return create_workers(path, mode);
}

bool BridgeApplication::create_workers(const std::string& path, std::string& mode) {
  const Json::Value& config = resources_->config_;
  std::string member = "topic_prefix";
  try {
    const std::string prefix = Json::get_string(config, member, "");
    member = "workers";
    const Json::Value workers = config.get(member, Json::Value());
    // A string, number or boolean holds no workers; a non-empty object is a mistake.
    if (workers.isObject() && !workers.empty()) {
      report_wrong_config_member(member, path);
      return false;
    }
    if (!workers.isArray()) return true;
    for (Json::ArrayIndex i = 0; i < workers.size(); ++i) {
      member = "workers/" + std::to_string(i);
      Json::Value entry = workers[i];
      if (!entry.isObject()) {
        report_wrong_config_member(member, path);
        return false;
      }
      entry["topic"] = prefix + Json::get_string(entry, "topic", "");
      if (mode != "use_imu" && entry["topic"].asString().find("imu") != std::string::npos) continue;
      std::shared_ptr<Worker> worker = WorkerFactory::create_worker(entry);
      if (!worker) {
        log_event(LOG_ERR, nullptr, "Failed to create worker by %s\n", entry.toStyledString().c_str());
        return false;
      }
      workers_.push_back(worker);
    }
  } catch (const Json::Exception&) {
    report_wrong_config_member(member, path);
    return false;
  }
  return true;
}

void BridgeApplication::signal_handler(int signal) {
  BridgeApplication* instance = current_instance_.load();
  if (instance == nullptr) return;
  instance->stop_requested_ = true;
  // pthread_self and pthread_kill may be called from a signal handler.
  if (!pthread_equal(pthread_self(), instance->main_thread_)) pthread_kill(instance->main_thread_, signal);
}

BridgeApplication::~BridgeApplication() {
  service_.stopping();
  metrics_.reset();
  if (resources_) {
    resources_->dds_context_.reset();
    for (const auto& worker : workers_) worker->stop();
  }
  // After the workers, so that the last status holds every exchange.
  if (status_) status_->stop();
  status_.reset();
  workers_.clear();
  resources_.reset();
  log_event(LOG_INFO, nullptr, "Bridge has been stopped.\n");
}
