#include "dds/TalvexPubSubTypes.h"
#include "dds/TalvexTypeObjectSupport.h"
#include "dds/context.h"

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastdds/dds/xtypes/type_representation/ITypeObjectRegistry.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

using namespace eprosima::fastdds::dds;

namespace {

TEST(DdsContext, ParticipantOnTheDomainAndUnderTheNameAsked) {
  auto context = orvek::dds::Context::create();
  ASSERT_TRUE(context);
  ASSERT_NE(context->participant(), nullptr);
  EXPECT_EQ(context->participant()->get_domain_id(), 0u);
  EXPECT_EQ(context->participant()->get_qos().name().to_string(), "participant");

  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  const std::string name = orvek::dds::participant_name_on_this_host("talvex-bridge");
  EXPECT_EQ(name, std::string("talvex-bridge@") + host);
  auto named = orvek::dds::Context::create(232, name);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->participant()->get_domain_id(), 232u);
  EXPECT_EQ(named->participant()->get_qos().name().to_string(), name);
}

// In a process of its own, whose registry starts empty: 0 when a context's creation has
// registered every struct, 1 when one is missing (named on stderr), 2 when one was known before.
int registers_every_struct() {
#define TALVEX_STRUCT_NAME(Struct) "Talvex::" #Struct,
  const char* const names[] = {TALVEX_STRUCTS(TALVEX_STRUCT_NAME)};
#undef TALVEX_STRUCT_NAME
  auto& registry = DomainParticipantFactory::get_instance()->type_object_registry();
  xtypes::TypeIdentifierPair ids;
  for (const char* name : names) {
    if (registry.get_type_identifiers(name, ids) == RETCODE_OK) return 2;
  }
  auto context = orvek::dds::Context::create();
  if (!context) return 3;
  int status = 0;
  for (const char* name : names) {
    if (registry.get_type_identifiers(name, ids) != RETCODE_OK) {
      fprintf(stderr, "unknown: %s\n", name);
      status = 1;
    }
  }
  return status;
}

// A peer that knew none of them would ask each stopping bridge for its endpoints' types,
// which the middleware can crash on.
TEST(DdsContextDeathTest, KnowsEveryTypeOfTheBusBeforeItHasAnEndpoint) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(registers_every_struct()), testing::ExitedWithCode(0), "");
}

TEST(DdsContext, TopicOfAKnownNameIsReusedOnlyForItsOwnType) {
  auto context = orvek::dds::Context::create();
  ASSERT_TRUE(context);
  // TypeSupport takes ownership of the new type object, so nothing here deletes it.
  TypeSupport type(new Talvex::PVCStateRequestPubSubType());
  ASSERT_EQ(type.register_type(context->participant()), RETCODE_OK);
  TypeSupport other(new Talvex::SystemStateRequestPubSubType());
  ASSERT_EQ(other.register_type(context->participant()), RETCODE_OK);
  // The process id keeps test runs going on at the same time in domain 0 from meeting on one
  // topic.
  const std::string name = "context_test_" + std::to_string(getpid());
  TopicQos qos = context->participant()->get_default_topic_qos();
  Topic* first = context->create_topic(name, type.get_type_name(), qos, nullptr, StatusMask::all());
  ASSERT_NE(first, nullptr);
  // The same type: the topic as it is, whatever QoS is asked for.
  qos.deadline().period = eprosima::fastdds::dds::Duration_t(7, 0);
  Topic* second = context->create_topic(name, type.get_type_name(), qos, nullptr, StatusMask::all());
  EXPECT_EQ(second, first);
  // The default deadline is infinite, so a period of 7 seconds here would mean the second call had
  // changed the existing topic.
  EXPECT_NE(first->get_qos().deadline().period, eprosima::fastdds::dds::Duration_t(7, 0));
  // Another type, registered or not, is refused with one line naming both.
  for (const std::string& type_name : {other.get_type_name(), std::string("Some::OtherType")}) {
    // Capturing anew in each pass makes the comparison cover the output of one refusal only.
    testing::internal::CaptureStdout();
    EXPECT_EQ(context->create_topic(name, type_name, qos, nullptr, StatusMask::all()), nullptr) << type_name;
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Topic [" + name + "] has type [Talvex::PVCStateRequest], refused for type [" + type_name + "]\n");
  }
  EXPECT_EQ(first->get_type_name(), "Talvex::PVCStateRequest");
  // A type nobody registered is refused.
  EXPECT_EQ(context->create_topic(name + "_other", "No::Such", qos, nullptr, StatusMask::all()), nullptr);
}

// Users choose transports and discovery the standard way: the factory's default
// participant QoS, which an XML default profile replaces.
TEST(DdsContext, TakesTheDefaultProfileOfTheUser) {
  const std::string path = testing::TempDir() + "context_profile_" + std::to_string(getpid()) + ".xml";
  std::ofstream(path) << R"(<?xml version="1.0" encoding="UTF-8" ?>
<dds xmlns="http://www.eprosima.com">
  <profiles>
    <participant profile_name="robot" is_default_profile="true">
      <rtps>
        <name>from_profile</name>
        <builtin>
          <discovery_config>
            <leaseDuration><sec>42</sec></leaseDuration>
          </discovery_config>
        </builtin>
      </rtps>
    </participant>
  </profiles>
</dds>
)";
  ASSERT_EQ(DomainParticipantFactory::get_instance()->load_XML_profiles_file(path), RETCODE_OK);
  auto context = orvek::dds::Context::create();
  ASSERT_TRUE(context);
  const DomainParticipantQos qos = context->participant()->get_qos();
  EXPECT_EQ(qos.wire_protocol().builtin.discovery_config.leaseDuration.seconds, 42);
  EXPECT_EQ(qos.name().to_string(), "participant");  // the name is always the one asked for
  std::remove(path.c_str());
}

}  // namespace
