// The rules that set a device's level, reason and connectivity in the bridge status,
// case by case, for a device on UDP and for the IMU on its serial line.
#include "app/health_rules.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace health_rules;

namespace {

// `set` edits the facts of a healthy device, so a row states only what differs from it. The
// default `line_state` is what a UDP device must report, having no serial line.
struct Case {
  const char* what;
  std::function<void(Facts&)> set;
  const char* level;
  const char* connectivity;
  const char* reason;  // a part of it; "" for none
  const char* line_state = "";
};

// A device polled at 100 Hz that answered every poll of the last second.
Facts healthy_udp() {
  // `exchanges_ever` is kept apart from the counters of the period: the idle row clears those four
  // and still expects "up", while a device with no exchange at all is "unknown".
  Facts f;
  f.exchanges = f.answers = f.polls_asked = f.polls_published = 100;
  f.exchanges_ever = 1000;
  f.latency_p99 = std::chrono::microseconds(400);
  return f;
}

// The IMU polled at 20 Hz, each poll finding a new frame.
Facts healthy_imu() {
  // The bytes and the frame age are set as well, because the verdict on a serial line rests on
  // them: without an age the device counts as having had no good frame yet.
  Facts f;
  f.on_serial_line = true;
  f.exchanges = f.answers = f.polls_asked = f.polls_published = 20;
  f.exchanges_ever = 200;
  f.line_bytes = 9000;
  f.frame_age = Seconds(0.02);
  return f;
}

void expect(const Case& c, const Facts& facts) {
  const Verdict v = judge(facts);
  EXPECT_STREQ(v.level, c.level) << c.what;
  EXPECT_STREQ(v.connectivity, c.connectivity) << c.what;
  EXPECT_STREQ(v.line_state, c.line_state) << c.what;
  // An empty reason needs its own check, since find("") succeeds on every string and would let any
  // reason pass.
  if (std::string(c.reason).empty()) {
    EXPECT_EQ(v.reason, "") << c.what;
  } else {
    EXPECT_NE(v.reason.find(c.reason), std::string::npos) << c.what << ": " << v.reason;
  }
}

TEST(HealthRules, UdpDevice) {
  // The two rows near 90 % show that one poll in flight is allowed for: of 100 asked, 89 published
  // plus one reaches 90 and is OK, while 88 plus one does not. The same allowance keeps a device
  // polled once a second at OK while its only poll is out.
  const Case cases[] = {
      {"healthy", [](Facts&) {}, "OK", "up", ""},
      {"never asked", [](Facts& f) { f = Facts{}; }, "OK", "unknown", ""},
      {"idle since its last good answer", [](Facts& f) { f.exchanges = f.answers = f.polls_asked = f.polls_published = 0; },
       "OK", "up", ""},
      {"silent for a second",
       [](Facts& f) {
         f.answers = f.polls_published = 0;
         f.timeouts = 100;
         f.failing_for = Seconds(1.2);
       },
       "ERROR", "down", "no good answer for 1.2 s: 100 time-outs, 0 bad replies"},
      {"silent, not yet a second",
       [](Facts& f) {
         f.answers = f.polls_published = 50;
         f.timeouts = 50;
         f.failing_for = Seconds(0.5);
       },
       "WARN", "slow", "50 of 100 exchanges timed out"},
      {"silent all period, not yet a second",
       [](Facts& f) {
         // With no answer at all the connectivity is "down" at once, but the level stays at WARN
         // until the failure has lasted a second; 0.99 s is just short of it.
         f.answers = f.polls_published = 0;
         f.timeouts = 100;
         f.failing_for = Seconds(0.99);
       },
       "WARN", "down", "100 of 100 exchanges timed out"},
      {"failed once, not asked since",
       [](Facts& f) {
         // No exchange took place in this period, yet the device is not idle: the failure still
         // standing from earlier keeps it at ERROR.
         f.exchanges = f.answers = f.polls_asked = f.polls_published = 0;
         f.failing_for = Seconds(30);
       },
       "ERROR", "down", "no good answer for 30.0 s"},
      {"refuses everything for a second",
       [](Facts& f) {
         // Replies that are refused still prove that the device can be reached, so the level is
         // ERROR and the connectivity "up".
         f.answers = 0;
         f.bad_replies = 100;
         f.failing_for = Seconds(2);
       },
       "ERROR", "up", "0 time-outs, 100 bad replies"},
      {"late now and then",
       [](Facts& f) {
         f.answers = f.polls_published = 90;
         f.timeouts = 10;
       },
       "WARN", "slow", "10 of 100 exchanges timed out in the last 1.0 s"},
      {"a bad reply", [](Facts& f) { f.answers = 99, f.bad_replies = 1; }, "WARN", "up", "1 bad or refused replies"},
      {"published below 90 % of the polls asked", [](Facts& f) { f.polls_published = 88; }, "WARN", "up",
       "published 88.0 of 100.0 polls a second asked"},
      {"one poll short of 90 % is in flight", [](Facts& f) { f.polls_published = 89; }, "OK", "up", ""},
      {"polled once a second, that poll in flight", [](Facts& f) { f.polls_asked = 1, f.polls_published = 0; }, "OK",
       "up", ""},
      {"slow replies", [](Facts& f) { f.latency_p99 = std::chrono::microseconds(7500); }, "WARN", "slow",
       "99 % of replies within 7.50 ms"},
  };
  for (const Case& c : cases) {
    // Each row starts from a fresh copy, so its edits do not reach the next one.
    Facts facts = healthy_udp();
    c.set(facts);
    expect(c, facts);
  }
}

TEST(HealthRules, ImuOnItsSerialLine) {
  // A row that resets everything with Facts{} must set `on_serial_line` again, or it would be
  // judged as a UDP device. Without bytes, the exchanges decide the line's state: "quiet" if it
  // was read, "not read" if not. A hang-up outranks both, even while the newest frame is only 0.02
  // s old.
  const Case cases[] = {
      {"receiving", [](Facts&) {}, "OK", "up", "", "receiving"},
      {"never read", [](Facts& f) { f = Facts{}, f.on_serial_line = true; }, "STALE", "unknown", "not read yet",
       "not read"},
      {"read, never a good frame", [](Facts& f) { f.frame_age.reset(), f.answers = 0, f.bad_replies = 20; }, "STALE",
       "up", "no good frame read yet", "receiving"},
      {"quiet line",
       [](Facts& f) {
         f.line_bytes = 0;
         f.answers = 0;
         f.bad_replies = 20;
         f.frame_age = Seconds(1.6);
       },
       "STALE", "down", "newest frame 1.6 s old", "quiet"},
      {"not read for a while", [](Facts& f) { f.exchanges = f.answers = f.line_bytes = 0, f.frame_age = Seconds(4); },
       "STALE", "down", "newest frame 4.0 s old", "not read"},
      {"hung up", [](Facts& f) { f.line_hung_up = true, f.line_bytes = 0; }, "ERROR", "down", "serial line hung up",
       "hung up"},
      {"bad frames", [](Facts& f) { f.bad_frames = 3; }, "WARN", "up", "3 bad frames", "receiving"},
      {"polled faster than it streams", [](Facts& f) { f.answers = 15, f.bad_replies = 5; }, "WARN", "up",
       "5 of 20 exchanges found no new frame", "receiving"},
  };
  for (const Case& c : cases) {
    Facts facts = healthy_imu();
    c.set(facts);
    expect(c, facts);
  }
}

// Fixes the order OK, WARN, STALE, ERROR by comparing neighbours. The worse level is the second
// argument in the first check and the first argument in the next two, so returning a fixed side
// would fail.
TEST(HealthRules, TheBridgeTakesItsWorstDevice) {
  EXPECT_STREQ(worse("OK", "WARN"), "WARN");
  EXPECT_STREQ(worse("STALE", "WARN"), "STALE");
  EXPECT_STREQ(worse("ERROR", "STALE"), "ERROR");
  EXPECT_STREQ(worse("OK", "OK"), "OK");
}

}  // namespace
