#pragma once
// The writer a worker answers on: its topic's "/response", made once at start-up.

#include "base/log_event.h"
#include "dds/publisher_instance.h"

#include <memory>
#include <string>

template <class PubSubType>
std::shared_ptr<orvek::dds::PublisherInstance<PubSubType>> response_publisher(
    const std::shared_ptr<orvek::dds::Context>& context, const std::string& topic) {
  auto publisher = std::make_shared<orvek::dds::PublisherInstance<PubSubType>>();
  if (!publisher->initialize(context, topic + "/response", false, 5000)) {
    log_event(LOG_ERR, nullptr, "Failed to create publisher\n");
    return nullptr;
  }
  return publisher;
}
