#include "engine/workers.h"

#include "base/log_event.h"

namespace {

// A big-endian IEEE single at `offset`, taken bit for bit.
float big_endian_float(const std::string& bytes, size_t offset) {
  std::uint32_t bits = 0;
  for (size_t i = 0; i < 4; ++i) bits = (bits << 8) | static_cast<unsigned char>(bytes[offset + i]);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

}  // namespace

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
