#pragma once
// Serialized payloads for type-support tests. A payload to be read is placed right in
// front of an inaccessible page, so that reading one byte past its end faults.

#include <fastdds/dds/topic/TopicDataType.hpp>
#include <fastdds/rtps/common/SerializedPayload.hpp>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace payload_buffer {

using Bytes = std::vector<std::uint8_t>;

class GuardedPayload {
 public:
  explicit GuardedPayload(const Bytes& bytes) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    mapped_size_ = (bytes.size() + page - 1) / page * page + page;
    void* mapped = mmap(nullptr, mapped_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return;
    base_ = static_cast<std::uint8_t*>(mapped);
    mprotect(base_ + mapped_size_ - page, page, PROT_NONE);
    std::uint8_t* start = base_ + mapped_size_ - page - bytes.size();
    if (!bytes.empty()) std::memcpy(start, bytes.data(), bytes.size());
    payload.data = start;
    payload.length = static_cast<uint32_t>(bytes.size());
    payload.max_size = payload.length;
  }
  ~GuardedPayload() {
    payload.data = nullptr;  // not the payload's own allocation
    if (base_ != nullptr) munmap(base_, mapped_size_);
  }
  GuardedPayload(const GuardedPayload&) = delete;
  GuardedPayload& operator=(const GuardedPayload&) = delete;

  eprosima::fastdds::rtps::SerializedPayload_t payload;

 private:
  std::uint8_t* base_ = nullptr;
  size_t mapped_size_ = 0;
};

// The bytes `type` writes for `data` into a buffer of the size it calculates; empty on failure.
inline Bytes serialize(eprosima::fastdds::dds::TopicDataType& type, const void* data,
                       eprosima::fastdds::dds::DataRepresentationId_t representation) {
  eprosima::fastdds::rtps::SerializedPayload_t payload(type.calculate_serialized_size(data, representation));
  if (!type.serialize(data, payload, representation)) return {};
  return Bytes(payload.data, payload.data + payload.length);
}

inline bool deserialize(eprosima::fastdds::dds::TopicDataType& type, const Bytes& bytes, void* data) {
  GuardedPayload guarded(bytes);
  return type.deserialize(guarded.payload, data);
}

}  // namespace payload_buffer
