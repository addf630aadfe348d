#pragma once
// Which requests a device can serve. A UDP device is sent whatever it is asked, and
// its reply is its own answer; a device that is no UDP device answers one kind of
// request only, and a request of any other kind for it is refused when it arrives.

// A kind of device that answers one kind of request only.
struct SingleKindDevice {
  const char* type;     // the device's type()
  const char* worker;   // the name of the worker whose requests it answers
  const char* is;       // what it is, for the refusal: "an IMU"
  const char* answers;  // what it answers, for the refusal
};

// The entry that keeps `worker` from sending to a device of `device_type`, or nullptr
// when the device serves the worker's requests.
const SingleKindDevice* refusing_device(const char* device_type, const char* worker);
