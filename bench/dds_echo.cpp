// Answers every SystemStateRequest on <topic>/request with a SystemStateResponse on
// <topic>/response, from the middleware's thread: the bus's own round trip, without
// a worker thread or a device behind it.
//
//   bench_dds_echo TOPIC [MAX_SECONDS [XCDR1|XCDR2]]
// Prints "dds_echo: ready" once its endpoints exist; ends on SIGINT/SIGTERM or after
// MAX_SECONDS (default 3600). Responses are written in the encoding given (XCDR1).

#include "dds/TalvexPubSubTypes.h"
#include "dds/context.h"
#include "dds/data_representation.h"
#include "dds/publisher_instance.h"
#include "dds/subscriber_instance.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void request_stop(int) { stop_requested = 1; }

std::uint64_t wall_clock_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const auto representation =
      orvek::dds::data_representation_by_name(argc > 3 ? argv[3] : orvek::dds::kDefaultDataRepresentation);
  if (argc < 2 || !representation) {
    fprintf(stderr, "usage: bench_dds_echo TOPIC [MAX_SECONDS [XCDR1|XCDR2]]\n");
    return 2;
  }
  setenv("FASTDDS_BUILTIN_TRANSPORTS", "SHM", 1);
  const std::string topic = argv[1];
  const double max_seconds = argc > 2 ? std::atof(argv[2]) : 3600.0;
  std::signal(SIGINT, request_stop);
  std::signal(SIGTERM, request_stop);

  auto context = orvek::dds::Context::create();
  if (!context) return 1;
  context->set_writer_representation(*representation);
  auto publisher = std::make_shared<orvek::dds::PublisherInstance<Talvex::SystemStateResponsePubSubType>>();
  if (!publisher->initialize(context, topic + "/response", false, 0)) return 1;
  auto subscriber = orvek::dds::create_dds_subscriber<Talvex::SystemStateRequestPubSubType>(
      context, topic + "/request",
      [&publisher](const Talvex::SystemStateRequest& request) {
        Talvex::SystemStateResponse response;
        response.source = request.target;
        response.timestamp = wall_clock_ns();
        response.status = "OK";
        publisher->publish_message(response);
      },
      false, 0);
  if (!subscriber) return 1;
  printf("dds_echo: ready\n");

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(max_seconds);
  while (!stop_requested && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The callback publishes through the publisher: the subscriber goes first.
  subscriber.reset();
  publisher.reset();
  printf("dds_echo: stopped\n");
  return 0;
}
