// The exchange's own JSON writer and reader against jsoncpp's on arbitrary input. The
// first byte chooses: even, the rest fills request members (reals and integers from
// raw bits, so NaN, infinities, -0 and subnormals come up, booleans from bytes) and
// every worker's document must come out in the same bytes both ways; odd, the rest is
// a reply that every worker must refuse for the same reason, or read to the same
// values, both ways. Any difference aborts.

#include "codec_pair.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// Request members from the input's bytes, zero once it runs out.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  void fill(bool& value) { value = (next() & 1) != 0; }
  void fill(float& value) { raw(value); }
  void fill(std::int32_t& value) { raw(value); }

 private:
  template <class Value>
  void raw(Value& value) {
    unsigned char bytes[sizeof(Value)];
    for (unsigned char& b : bytes) b = next();
    std::memcpy(&value, bytes, sizeof value);
  }
  unsigned char next() {
    if (size_ == 0) return 0;
    --size_;
    return *data_++;
  }
  const uint8_t* data_;
  size_t size_;
};

template <class W, class Mapping>
void write_both(Bytes& bytes) {
  static W worker{Json::Value(Json::objectValue)};
  typename W::Request request{};
  request.target = "Joint_1";
  std::apply([&](const auto&... f) { (bytes.fill(request.*(f.member)), ...); }, Mapping::request_fields);
  const codec_pair::Texts texts = codec_pair::request_texts(worker, request);
  require(texts.fixed == texts.document);
}

template <class W, class Mapping>
void read_both(const std::string& reply) {
  static W worker{Json::Value(Json::objectValue)};
  const auto readings = codec_pair::read_both(worker, reply);
  require(codec_pair::same_reading<Mapping>(readings.worker, readings.jsoncpp));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  using namespace worker_mapping;
  if ((data[0] & 1) == 0) {
    Bytes bytes(data + 1, size - 1);
    write_both<PositionControlWorker, PositionControl>(bytes);
    write_both<CurrentControlWorker, CurrentControl>(bytes);
    write_both<PIDIMMSetWorker, PIDIMMSet>(bytes);
    write_both<MotorControlWorker, MotorControl>(bytes);
    write_both<OperationModeWorker, OperationMode>(bytes);
    write_both<PVCStateWorker, PVCState>(bytes);
    return 0;
  }
  const std::string reply(reinterpret_cast<const char*>(data) + 1, size - 1);
  read_both<PositionControlWorker, PositionControl>(reply);
  read_both<CurrentControlWorker, CurrentControl>(reply);
  read_both<SystemStateWorker, SystemState>(reply);
  read_both<PVCStateWorker, PVCState>(reply);
  read_both<MotorControlWorker, MotorControl>(reply);
  read_both<OperationModeWorker, OperationMode>(reply);
  read_both<EncoderStateWorker, EncoderState>(reply);
  read_both<PIDIMMGetWorker, PIDIMMGet>(reply);
  read_both<PIDIMMSetWorker, PIDIMMSet>(reply);
  read_both<IMUStateWorker, IMUState>(reply);
  return 0;
}
