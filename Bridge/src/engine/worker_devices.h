#pragma once
// A worker whose kind of device the configuration does not have (an EncoderStateWorker
// without an encoder, an IMUStateWorker without an IMU, a motor's worker without any
// motor) answers nothing: every request it gets names a device it cannot have. The
// configuration check and start-up both warn of it, with the fix, and go on.

#include <json/json.h>

// Prints one warning per such worker of `config`.
void warn_of_workers_without_devices(const Json::Value& config);
