#pragma once
// One simulated motor driver or encoder: answers the bridge's JSON documents and
// FastBinary read-outs from a simple joint model.

#include "options.h"

#include <json/json.h>

#include <string>

namespace devsim {

class DeviceModel {
 public:
  explicit DeviceModel(DeviceKind kind) : kind_(kind) {}

  // The compact reply document to one request text.
  std::string answer_json(const std::string& request);
  // The reply datagram to one FastBinary request; empty when it deserves none.
  std::string answer_binary(const std::string& request) const;

 private:
  struct Route {
    const char* method;
    const char* target;
    bool motor_only;
    Json::Value (DeviceModel::*handle)(const Json::Value& request);
  };
  static const Route kRoutes[];

  Json::Value get_state(const Json::Value& request);
  Json::Value get_measured(const Json::Value& request);
  Json::Value get_gains(const Json::Value& request);
  Json::Value set_gains(const Json::Value& request);
  Json::Value set_control_word(const Json::Value& request);
  Json::Value set_mode(const Json::Value& request);
  Json::Value set_position(const Json::Value& request);
  Json::Value set_current(const Json::Value& request);
  Json::Value set_point_reply(const Json::Value& request) const;

  DeviceKind kind_;
  // The joint follows its set-points at once.
  double position_ = 0.0;
  double velocity_ = 0.0;
  double current_ = 0.0;
  int set_points_ = 0;
  int control_word_ = 0;
  int mode_of_operation_ = 0;
  double position_kp_ = 20.0;
  double velocity_kp_ = 0.5;
  double velocity_ki_ = 0.01;
  double current_kp_ = 1.2;
  double current_ki_ = 0.05;
  // The last read and its reply; a read changes nothing, so the same read gets the
  // same reply until another request comes.
  std::string read_request_;
  std::string read_reply_;
};

}  // namespace devsim
