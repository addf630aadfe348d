// Feeds arbitrary datagrams to the PVC worker's FastBinary check and, when it passes,
// to its conversion, as the engine does. Exactly the 13-byte datagrams pass, and
// their response holds the three big-endian floats bit for bit with status "OK".

#include "engine/workers.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool holds_big_endian(float value, const uint8_t* bytes) {
  const std::uint32_t bits = std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
                             std::uint32_t{bytes[2]} << 8 | std::uint32_t{bytes[3]};
  return std::memcmp(&bits, &value, sizeof value) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static PVCStateWorker worker{Json::Value(Json::objectValue)};
  const std::string reply(reinterpret_cast<const char*>(data), size);
  const bool passed = worker.check_response_binary(reply);
  require(passed == (size == 13));
  if (!passed) return 0;

  Talvex::PVCStateRequest request{};
  request.target = "Joint_1";
  const Talvex::PVCStateResponse response = worker.response_binary_to_message(request, reply);
  require(response.source == request.target);
  require(response.status == "OK");
  require(holds_big_endian(response.position, data + 1));
  require(holds_big_endian(response.velocity, data + 5));
  require(holds_big_endian(response.current, data + 9));
  return 0;
}
