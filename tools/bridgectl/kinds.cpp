/*
 * Turns the compile-time list of request kinds into a table that is searched at run time. Each
 * entry pairs its two names with an operations object that hides the message pair's types behind
 * KindOperations, so callers need no template arguments. A bus command opens a session on the
 * invocation's topic, hands it to the matching run template and arms the exit deadline before the
 * session goes away.
 */
#include "kinds.h"

#include "commands.h"
#include "pub_command.h"
#include "dds/request_kinds.h"
#include "exit_deadline.h"

namespace bridgectl {

namespace {

constexpr std::chrono::milliseconds kTeardownGrace{3000};

template <class RequestPubSubType, class ResponsePubSubType>
class Operations : public KindOperations {
 public:
  std::vector<FieldInfo> request_fields() const override {
    return bridgectl::request_fields<typename RequestPubSubType::type>();
  }
  std::vector<FieldInfo> response_fields() const override {
    return bridgectl::response_fields<typename ResponsePubSubType::type>();
  }
  FieldResult check_field(const std::string& name, const std::string& text) const override {
    // A scratch request takes the value and is dropped. run_pub sets the same texts without
    // looking at the result, so a bad one has to be refused beforehand.
    typename RequestPubSubType::type request;
    return set_request_field(request, name, text);
  }
  int call(std::shared_ptr<orvek::dds::Context> context, const Invocation& invocation) const override {
    // Takes its own copy of the context pointer, so it must come before the line that moves it.
    // Being declared first, it also outlives the session.
    const KnownDevices devices(context, invocation.status_topic);
    Session session(std::move(context), invocation.topic, true);
    return finished(run_call(session, invocation, devices));
  }
  int echo(std::shared_ptr<orvek::dds::Context> context, const Invocation& invocation) const override {
    Session session(std::move(context), invocation.topic, false);
    return finished(run_echo(session, invocation));
  }
  int hz(std::shared_ptr<orvek::dds::Context> context, const Invocation& invocation) const override {
    Session session(std::move(context), invocation.topic, false);
    return finished(run_hz(session, invocation));
  }
  int pub(std::shared_ptr<orvek::dds::Context> context, const Invocation& invocation) const override {
    Session session(std::move(context), invocation.topic, true);
    return finished(run_pub(session, invocation));
  }

 private:
  using Session = BusSession<RequestPubSubType, ResponsePubSubType>;

  // The session and then the participant are deleted after this.
  static int finished(int status) {
    // Runs while the caller's session still exists: the return value is computed before locals are
    // destroyed, so the clock is already ticking when the endpoints go.
    arm_exit_deadline(status, kTeardownGrace);
    return status;
  }
};

template <class RequestKind>
Kind kind() {
  return {RequestKind::name, RequestKind::worker,
          std::make_shared<Operations<typename RequestKind::Request, typename RequestKind::Response>>()};
}

}  // namespace

const std::vector<Kind>& kinds() {
#define KIND_ROW(Kind, kind_name, worker_name, device) kind<request_kind::Kind>(),
  // Built once, on the first call, and constant from then on, so pointers to its elements stay
  // valid.
  static const std::vector<Kind> table = {TALVEX_REQUEST_KINDS(KIND_ROW)};
#undef KIND_ROW
  return table;
}

// Compares exactly, case included; the first row that matches wins.
const Kind* find_kind(const std::string& name) {
  for (const Kind& kind : kinds()) {
    if (name == kind.name || name == kind.worker) return &kind;
  }
  return nullptr;
}

}  // namespace bridgectl
