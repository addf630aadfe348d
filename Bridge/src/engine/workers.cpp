#include "engine/workers.h"

#include "base/log_event.h"
#include "engine/reply_check.h"

PVCStateWorker::Response PVCStateWorker::response_binary_to_message(const Request& request,
                                                                    const std::string& reply) {
  Response response{};
  response.source = request.target;
  response.position = big_endian_float(reply, 1);
  response.velocity = big_endian_float(reply, 5);
  response.current = big_endian_float(reply, 9);
  response.status = "OK";
  return response;
}

PVCStateWorker::Request PVCStateWorker::make_request_message(const std::string& device_name) {
  Request request{};
  request.target = device_name;
  request.position = true;
  request.velocity = true;
  request.current = true;
  return request;
}

void PVCStateWorker::loop_to_publish() {
  log_event(LOG_DEBUG, nullptr, "PVC sleep_us_ = %ld\n", static_cast<long>(sleep_us_));
  poll_devices("MotorV2");
}

IMUStateWorker::Request IMUStateWorker::make_request_message(const std::string& device_name) {
  Request request{};
  request.target = device_name;
  return request;
}
