#pragma once
// The benchmark process's side of the bus: endpoints of any kind on one participant.
// With discovery in shared memory a match was seen to stall now and then while
// participants come and go; a wait that times out starts over with a fresh participant
// and fresh endpoints.

#include "rig.h"

#include "dds/context.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// Something a benchmark reads or writes on the bus.
class BusEndpoint {
 public:
  virtual ~BusEndpoint() = default;
  // Matched with its peers within `timeout`.
  virtual bool wait_matched(std::chrono::milliseconds timeout) = 0;
};

// How to make one endpoint on a participant; `topic` names it in messages.
struct EndpointMaker {
  std::string topic;
  std::function<std::unique_ptr<BusEndpoint>(std::shared_ptr<orvek::dds::Context>)> make;
};

// An Endpoint made as Endpoint(context, topic, options...).
template <class Endpoint, class... Options>
EndpointMaker endpoint(const std::string& topic, Options... options) {
  return {topic, [topic, options...](std::shared_ptr<orvek::dds::Context> context) -> std::unique_ptr<BusEndpoint> {
            return std::make_unique<Endpoint>(std::move(context), topic, options...);
          }};
}

class Bus {
 public:
  // Writers made on the participant write `request_representation`.
  explicit Bus(std::vector<EndpointMaker> makers,
               eprosima::fastdds::dds::DataRepresentationId_t request_representation =
                   eprosima::fastdds::dds::XCDR_DATA_REPRESENTATION);

  // Every endpoint matched its peers, within `attempts` tries of `each`.
  bool wait_matched(int attempts = 4, std::chrono::milliseconds each = std::chrono::seconds(15));

  // The endpoint made by the index-th maker; valid until the next wait_matched().
  template <class Endpoint>
  Endpoint& get(size_t index = 0) {
    return static_cast<Endpoint&>(*endpoints_.at(index));
  }

 private:
  void connect();

  std::vector<EndpointMaker> makers_;
  eprosima::fastdds::dds::DataRepresentationId_t request_representation_;
  std::shared_ptr<orvek::dds::Context> context_;
  std::vector<std::unique_ptr<BusEndpoint>> endpoints_;
};

// Starts the rig and waits until the bus has matched it; a bridge that was never
// matched is started once more.
bool start_on_bus(Rig& rig, Bus& bus);

}  // namespace bench
