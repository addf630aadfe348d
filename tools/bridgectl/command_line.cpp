/*
 * Turns the argument list of bridgectl into a result that is either an invocation to run, a text
 * to show (help or version) or an error message. One table of commands supplies the help texts and
 * also decides which options a command accepts. The arguments are first split into options and
 * positionals, then read along one of three paths: status and list, the whole-robot commands, and
 * the commands on kinds. The option readers leave their target alone when an option is absent, so
 * a command's defaults have to be set before they run. Parsing stops at the first problem, and its
 * text goes back to the caller.
 */
#include "command_line.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <map>

#include "dds/context.h"
#include "kinds.h"
#include "robot_commands.h"
#include "robot_joints.h"

namespace bridgectl {

namespace {

// The option string is more than help text: accepts() compares a typed option with the part before
// the space, so the name has to come first, followed by one space and the value's placeholder.
struct OptionHelp {
  std::string option;  // "--timeout MS"
  std::string text;
};

// A command's entry here feeds the usage line, its help section and the check of its options. The
// on_kinds flag picks the closing part of the command's help and, in parse_command_line, the path
// to parse_robot; status and list are handled before the flag is looked at there.
struct CommandSpec {
  Command command;
  std::string name;
  std::string synopsis;
  std::string summary;
  std::vector<OptionHelp> options;
  bool on_kinds = true;  // false: on a whole-robot worker's topics
};

// The whole-robot topic after the prefix, as docs/whole-robot.md configures it.
const char* const kRobotTopic = "robot";

// The separator goes in front of each name except the first. The names come from the same list
// that --field is checked against for whole-robot commands, so the help and the check agree.
std::string robot_state_field_names() {
  std::string names;
  for (const FieldInfo& field : robot_state_fields()) names += (names.empty() ? "" : ", ") + field.name;
  return names;
}

// Every command meets the bridge on its domain.
const OptionHelp kDomainOption = {"--domain N", "DDS domain, the bridge's \"dds_domain\" (default 0; 0 to " +
                                                     std::to_string(orvek::dds::kMaxDomainId) + ")"};

// Built on the first call and kept until the program ends, so the pointers that find_command hands
// out stay valid.
const std::vector<CommandSpec>& commands() {
  static const std::vector<CommandSpec> table = {
      {Command::call,
       "call",
       "call <kind> <target> [field=value ...]",
       "Publishes one request to <target> and prints the response from <target> as one line of\n"
       "JSON with every member. Fields not given keep their defaults (false, 0).",
       {{"--topic T", "base topic, without /request or /response (default <prefix><kind>)"},
        {"--prefix P", "prefix of the default topic (default $BRIDGECTL_PREFIX, else empty)"},
        {"--timeout MS", "how long to wait for the response, discovery included (default " +
                             std::to_string(kDefaultMatchWait.count()) + ")"},
        {"--pretty", "print the response as a two-column table instead"},
        {"--data-representation R",
         "encoding of the request: " + orvek::dds::data_representation_choices() + " (default " +
             orvek::dds::kDefaultDataRepresentation + ")"},
        kDomainOption}},
      {Command::echo,
       "echo",
       "echo [<topic>] <kind>",
       "Prints every response on the kind's topic as it arrives, one line of JSON each, until\n"
       "SIGINT or SIGTERM; then, on standard error, how many came, from the first to the last\n"
       "over how long, and their rate.",
       {{"--topic T", "base topic, as the positional <topic> (default <prefix><kind>)"},
        {"--prefix P", "prefix of the default topic (default $BRIDGECTL_PREFIX, else empty)"},
        {"--count N", "stop after N responses"},
        {"--timeout MS", "stop after MS milliseconds"},
        {"--field F", "print only member F of each response; repeat it, or F,G,... (in that order)"},
        kDomainOption}},
      {Command::hz,
       "hz",
       "hz [<topic>] <kind>",
       "Prints once a second, for every source, the rate of its responses and the latency of\n"
       "their timestamps against the local wall clock (mean and max), until SIGINT or SIGTERM;\n"
       "then, per source, how many came, from the first to the last over how long, and the rate.\n"
       "The first second starts when a publisher of the responses is found; with none within\n"
       "the default wait (" +
           std::to_string(kDefaultMatchWait.count()) + " ms) it gives up with exit status 3.",
       {{"--topic T", "base topic, as the positional <topic> (default <prefix><kind>)"},
        {"--prefix P", "prefix of the default topic (default $BRIDGECTL_PREFIX, else empty)"},
        {"--window S", "seconds of history behind each report (default 5)"},
        {"--count N", "stop after N reports"},
        kDomainOption}},
      {Command::status,
       "status",
       "status",
       "Prints the bridge's current status: its own line, then one row per device with its\n"
       "level (OK, WARN, ERROR, STALE), connectivity and what it did over the last status\n"
       "period, in at most 100 columns. Exit status 4 when a device is in ERROR.",
       {{"--topic T", "the status topic (default <prefix>bridge_status)"},
        {"--prefix P", "prefix of the default topic (default $BRIDGECTL_PREFIX, else empty)"},
        {"--timeout MS", "how long to wait for the status, discovery included (default " +
                             std::to_string(kDefaultMatchWait.count()) + ")"},
        {"--watch", "print every status as it comes, until SIGINT or SIGTERM"},
        {"--wide", "the table with every column, however wide"},
        {"--json", "every member of the status as one line of JSON (with --watch, one per status)"},
        kDomainOption}},
      {Command::list,
       "list",
       "list",
       "Prints the topics of the bridge that publishes the status topic, as discovery shows\n"
       "them: name, type, writer or reader, and encodings; once discovery has been quiet\n"
       "for a second.",
       {{"--topic T", "the status topic (default <prefix>bridge_status)"},
        {"--prefix P", "prefix of the default topic (default $BRIDGECTL_PREFIX, else empty)"},
        {"--timeout MS", "how long to wait for the bridge (default " +
                             std::to_string(kDefaultMatchWait.count()) + ")"},
        kDomainOption}},
      {Command::pub,
       "pub",
       "pub <kind> <target> [field=value ...] --rate HZ",
       "Publishes the request to <target> HZ times a second, on a fixed schedule that does not\n"
       "drift, printing each request sent as a line of JSON; at the end, how many were sent\n"
       "and how many responses came from <target>. Until --count requests, SIGINT or SIGTERM.",
       {{"--rate HZ", "requests per second, from 0.001 to 10000 (required)"},
        {"--count N", "stop after N requests"},
        {"--topic T", "base topic, without /request or /response (default <prefix><kind>)"},
        {"--prefix P", "prefix of the default topic (default $BRIDGECTL_PREFIX, else empty)"},
        {"--timeout MS", "how long to wait for the bridge before the first request (default " +
                             std::to_string(kDefaultMatchWait.count()) + ")"},
        {"--data-representation R",
         "encoding of the request: " + orvek::dds::data_representation_choices() + " (default " +
             orvek::dds::kDefaultDataRepresentation + ")"},
        kDomainOption}},
      {Command::robot_echo,
       "robot-echo",
       "robot-echo [<topic>]",
       "Prints every state of a whole-robot worker as it arrives, one line of JSON each with\n"
       "its joints as an array, until SIGINT or SIGTERM; then, on standard error, how many came,\n"
       "from the first to the last over how long, and their rate.",
       {{"--topic T", "base topic, as the positional <topic> (default <prefix>" + std::string(kRobotTopic) + ")"},
        {"--prefix P", "prefix of the default topic (default $BRIDGECTL_PREFIX, else empty)"},
        {"--count N", "stop after N states"},
        {"--timeout MS", "stop after MS milliseconds"},
        {"--field F", "print only member F of each state (" + robot_state_field_names() +
                          "); repeat it, or F,G,..."},
        kDomainOption},
       false},
      {Command::robot_hz,
       "robot-hz",
       "robot-hz [<topic>]",
       "Prints once a second the rate of a whole-robot worker's states, its cycle rate, and the\n"
       "latency of their timestamps against the local wall clock (mean and max), until SIGINT\n"
       "or SIGTERM; then how many came, from the first to the last over how long, and the rate.\n"
       "The first second starts when a publisher of the states is found; with none within the\n"
       "default wait (" +
           std::to_string(kDefaultMatchWait.count()) + " ms) it gives up with exit status 3.",
       {{"--topic T", "base topic, as the positional <topic> (default <prefix>" + std::string(kRobotTopic) + ")"},
        {"--prefix P", "prefix of the default topic (default $BRIDGECTL_PREFIX, else empty)"},
        {"--window S", "seconds of history behind each report (default 5)"},
        {"--count N", "stop after N reports"},
        kDomainOption},
       false},
      {Command::robot_command,
       "robot-command",
       "robot-command [<topic>] <joint>:mode=<mode>,<field>=<value>,... ...",
       "Publishes one command to a whole-robot worker, one set-point for each joint given, and\n"
       "prints the state that answers its cycle as one line of JSON. Exit status 4 when a\n"
       "joint it commands did not answer that cycle (which, and why, on standard error).",
       {{"--cycle N", "the command's cycle number, 1 to " + std::to_string(INT_MAX) + " (default 1)"},
        {"--topic T", "base topic, as the positional <topic> (default <prefix>" + std::string(kRobotTopic) + ")"},
        {"--prefix P", "prefix of the default topic (default $BRIDGECTL_PREFIX, else empty)"},
        {"--timeout MS", "how long to wait for the state, discovery included (default " +
                             std::to_string(kDefaultMatchWait.count()) + ")"},
        {"--data-representation R",
         "encoding of the command: " + orvek::dds::data_representation_choices() + " (default " +
             orvek::dds::kDefaultDataRepresentation + ")"},
        kDomainOption},
       false},
  };
  return table;
}

// The name has to match exactly; abbreviations are not accepted. Returns null for an unknown name,
// which the caller has to check.
const CommandSpec* find_command(const std::string& name) {
  for (const CommandSpec& entry : commands()) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// The parser has to know whether an option takes a value before it can tell what the next argument
// is. A new option needs a place here or in kFlagOptions, or it is refused as unknown, and also in
// the entry of each command that takes it, or it is refused as not applying.
const std::vector<std::string> kValueOptions = {"--topic",  "--prefix", "--timeout", "--count", "--window",
                                                "--domain", "--data-representation", "--field", "--rate",
                                                "--cycle"};
const std::vector<std::string> kFlagOptions = {"--pretty", "--watch", "--json", "--wide"};

// The status topic after the prefix.
const char* const kStatusTopic = "bridge_status";

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Matches the whole name, either alone or followed by a space. "--count" matches "--count N",
// while "--co" does not, because the space is part of the prefix compared.
bool accepts(const CommandSpec& entry, const std::string& option) {
  return std::any_of(entry.options.begin(), entry.options.end(), [&option](const OptionHelp& help) {
    return help.option == option || help.option.rfind(option + " ", 0) == 0;
  });
}

// Text that already fills the width comes back unchanged. The comparison comes before the
// subtraction because the sizes are unsigned, and a negative difference would wrap to a huge
// count.
std::string pad(const std::string& text, size_t width) {
  return text + std::string(width > text.size() ? width - text.size() : 0, ' ');
}

// Needs two passes, since the column widths are known only once all kinds have been seen.
std::string kinds_help() {
  size_t name_width = 0;
  size_t worker_width = 0;
  for (const Kind& kind : kinds()) {
    name_width = std::max(name_width, kind.name.size());
    worker_width = std::max(worker_width, kind.worker.size());
  }
  std::string text = "Kinds (either name; the default topic is <prefix><first name>) and their request fields:\n";
  for (const Kind& kind : kinds()) {
    std::string fields;
    for (const FieldInfo& field : kind.operations->request_fields()) fields += " " + field.name + ":" + field.type;
    // The worker column is padded by one space and not two because the field list, or the dash for
    // a kind without request fields, brings its own leading space. Both gaps come out two spaces
    // wide.
    text += "  " + pad(kind.name, name_width + 2) + pad(kind.worker, worker_width + 1) +
            (fields.empty() ? " -" : fields) + "\n";
  }
  return text +
         "Field values: bool true, false, 1 or 0; float a decimal number; int32 a decimal or 0x-hex\n"
         "integer.\n";
}

// The exit statuses are written out by hand here, so a change to what a command returns has to be
// repeated in this text.
const char* const kTrailer =
    "Environment: BRIDGECTL_PREFIX is the default topic prefix. The Fast DDS settings\n"
    "(FASTDDS_BUILTIN_TRANSPORTS, XML profiles) apply as for any Fast DDS program; one\n"
    "participant, bridgectl@<host name>. With a DDS Security profile whose files cannot\n"
    "start security, bridgectl prints which file and why, and exits with status 1.\n"
    "Exit status: 0 done (echo, hz, pub, robot-echo, robot-hz and status --watch also after\n"
    "SIGINT or SIGTERM), 1 the DDS participant or an endpoint could not be created, 2 bad\n"
    "arguments, 3 no response (no bridge status; for hz and robot-hz no publisher; pub: no\n"
    "one taking the requests; robot-command: no state of its cycle) within the time-out, 4\n"
    "status: a device is in ERROR, robot-command: a joint did not answer its cycle, 130\n"
    "call, pub, status, list or robot-command interrupted by SIGINT or SIGTERM before\n"
    "anything came.\n";

// The synopsis, what the command does and its options, indented under the synopsis.
std::string command_section(const CommandSpec& entry) {
  std::string text = "bridgectl " + entry.synopsis + " [options]\n  ";
  // Each line break in the summary is followed by two spaces, so the summary's own text must not
  // carry the indentation.
  for (const char c : entry.summary) text += c == '\n' ? std::string("\n  ") : std::string(1, c);
  text += "\n";
  // The option column is at least 14 wide and otherwise two more than the longest option.
  // "--timeout MS" has 12 characters and just fits the minimum; "--data-representation R" has 23
  // and widens the column to 25.
  size_t width = 14;
  for (const OptionHelp& help : entry.options) width = std::max(width, help.option.size() + 2);
  for (const OptionHelp& help : entry.options) text += "  " + pad(help.option, width) + help.text + "\n";
  return text;
}

std::string general_help() {
  std::string text = "bridgectl: command-line client of the bridge's DDS bus\n\nUsage:\n";
  for (const CommandSpec& entry : commands()) text += "  bridgectl " + entry.synopsis + " [options]\n";
  text += "  bridgectl [<command>] --help\n  bridgectl --version\n\n";
  for (const CommandSpec& entry : commands()) text += command_section(entry) + "\n";
  return text + kinds_help() + "\n" + robot_joint_help() + "\n" + kTrailer;
}

// Shows only the list that the command's arguments draw on, kinds or robot joints, where
// general_help shows both.
std::string command_help(const CommandSpec& entry) {
  return "Usage: " + command_section(entry) + "\n" + (entry.on_kinds ? kinds_help() : robot_joint_help()) + "\n" +
         kTrailer;
}

// The version text travels as this outcome too. Here and in error() the invocation stays as
// constructed, so it must not be run.
ParsedCommandLine help(std::string text) { return {ParsedCommandLine::Outcome::help, {}, std::move(text)}; }

ParsedCommandLine error(std::string text) { return {ParsedCommandLine::Outcome::error, {}, std::move(text)}; }

std::string in_quotes(const std::string& text) { return "'" + text + "'"; }

// A whole decimal number from 1 to INT_MAX.
bool parse_positive(const std::string& text, int& value) {
  // Admitting digits alone keeps out the signs and leading spaces that strtoll would accept, and
  // means the whole text is consumed, so no end pointer is needed.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would make a
  // good number look bad.
  errno = 0;
  const long long parsed = std::strtoll(text.c_str(), nullptr, 10);
  // "0" fails the lower bound and "2147483648" the upper one, where int has 32 bits. `value` is
  // written only after these tests, so a refused text leaves the default in place.
  if (errno == ERANGE || parsed < 1 || parsed > INT_MAX) return false;
  value = static_cast<int>(parsed);
  return true;
}

// Seconds, a positive decimal number of at least a millisecond and at most a day.
bool parse_seconds(const std::string& text, std::chrono::milliseconds& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  // The end check refuses trailing text, as in "5s". The finite check is needed for "nan", which
  // would slip past both range comparisons because each of them is false for it.
  if (*end != '\0' || !std::isfinite(seconds) || seconds < 0.001 || seconds > 86400.0) return false;
  // Rounds so that a product landing just under a whole number does not lose a millisecond. "2.5"
  // gives 2500, and the smallest value allowed, 0.001, gives 1, so the result is not zero.
  value = std::chrono::milliseconds(std::llround(seconds * 1000.0));
  return true;
}

// --timeout, when given, into `timeout`; false, with the reason, for a value that is none.
bool read_timeout(const std::map<std::string, std::string>& options, std::chrono::milliseconds& timeout,
                  std::string& problem) {
  const auto option = options.find("--timeout");
  // An absent option is a success and keeps what the caller put in `timeout`: kDefaultMatchWait
  // for the commands that set it, otherwise the Invocation's own initial value.
  if (option == options.end()) return true;
  int ms = 0;
  if (!parse_positive(option->second, ms)) {
    problem = "bad value " + in_quotes(option->second) + " for --timeout (milliseconds, a positive integer)";
    return false;
  }
  timeout = std::chrono::milliseconds(ms);
  return true;
}

// --timeout, --count, --window and --data-representation, when given, into `invocation`;
// false, with the reason, for the first value that is none.
bool read_stream_options(const std::map<std::string, std::string>& options, Invocation& invocation,
                         std::string& problem) {
  // Options that a command does not take were refused before this point, so for such a command
  // they are simply absent here. The order of these checks, not the order typed, decides which of
  // several bad values is reported.
  if (!read_timeout(options, invocation.timeout, problem)) return false;
  // The condition does the work as well: when the option is present, parse_positive stores a good
  // value in the invocation, and the body runs only for a bad one. The --window test below works
  // the same way.
  if (const auto count = options.find("--count"); count != options.end() &&
                                                  !parse_positive(count->second, invocation.count)) {
    problem = "bad value " + in_quotes(count->second) + " for --count (a positive integer)";
    return false;
  }
  if (const auto window = options.find("--window"); window != options.end() &&
                                                    !parse_seconds(window->second, invocation.window)) {
    problem = "bad value " + in_quotes(window->second) + " for --window (seconds, from 0.001 to 86400)";
    return false;
  }
  if (const auto representation = options.find("--data-representation"); representation != options.end()) {
    const auto id = orvek::dds::data_representation_by_name(representation->second);
    // An unknown name yields an empty result. Without the option, the invocation keeps the
    // representation it was constructed with.
    if (!id) {
      problem = "bad value " + in_quotes(representation->second) + " for --data-representation (" +
                orvek::dds::data_representation_choices() + ")";
      return false;
    }
    invocation.request_representation = *id;
  }
  return true;
}

// Requests per second, a decimal number from one in 1000 s to 10 kHz.
bool parse_rate(const std::string& text, double& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  const double rate = std::strtod(text.c_str(), &end);
  // The same tests as in parse_seconds, with the lower bound also ruling out zero and negative
  // rates, for which there is no interval between requests. Exponents are accepted, so "1e3" means
  // 1000.
  if (*end != '\0' || !std::isfinite(rate) || rate < 0.001 || rate > 10000.0) return false;
  value = rate;
  return true;
}

// The members named by the --field options (each a name or a comma list), checked
// against the kind's response; false, with the reason, for a name it does not have.
bool read_response_fields(const std::vector<std::string>& field_options, const std::vector<FieldInfo>& members,
                          const std::string& owner, std::vector<std::string>& fields, std::string& problem) {
  // Repeated options and comma lists end up in one list, in the order typed and with repeated
  // names kept.
  for (const std::string& option : field_options) {
    size_t begin = 0;
    while (true) {
      // Takes one name per turn. For "position,status" the comma is at 8, which gives "position";
      // the search resumes at 9, finds no further comma and takes the rest, "status".
      const size_t comma = option.find(',', begin);
      const std::string name = option.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
      // An empty piece, as after the comma in "status,", is looked up like any other name. The
      // substr above stays in range even then, as `begin` is at most the length of the text.
      const bool known = std::any_of(members.begin(), members.end(), [&name](const FieldInfo& m) { return m.name == name; });
      if (!known) {
        std::string choices;
        for (const FieldInfo& member : members) choices += (choices.empty() ? "" : ", ") + member.name;
        problem = "unknown field " + in_quotes(name) + " for --field of " + owner + " (" + choices + ")";
        return false;
      }
      fields.push_back(name);
      if (comma == std::string::npos) break;
      begin = comma + 1;
    }
  }
  return true;
}

std::string version_text() { return std::string("bridgectl ") + BRIDGECTL_VERSION + "\n"; }

// --domain, when given, into `domain`; false, with the reason, for a value that is none.
bool read_domain(const std::map<std::string, std::string>& options, eprosima::fastdds::dds::DomainId_t& domain,
                 std::string& problem) {
  const auto option = options.find("--domain");
  if (option == options.end()) return true;
  const std::string& text = option->second;
  // The length limit and the digit check come before std::stoul, which throws on text that is not
  // a number or is too large. With at most three digits neither can happen, and "1000" is refused
  // by its length.
  const bool digits = !text.empty() && text.size() <= 3 &&
                      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  // The order matters: stoul runs only once `digits` holds.
  if (!digits || std::stoul(text) > orvek::dds::kMaxDomainId) {
    problem = "bad value " + in_quotes(text) + " for --domain (a DDS domain, 0 to " +
              std::to_string(orvek::dds::kMaxDomainId) + ")";
    return false;
  }
  domain = static_cast<eprosima::fastdds::dds::DomainId_t>(std::stoul(text));
  return true;
}

// The rest of a robot command's line: its topic, joints and options.
ParsedCommandLine parse_robot(const CommandSpec& entry, const std::map<std::string, std::string>& options,
                              const std::vector<std::string>& field_options, std::vector<std::string> positionals,
                              const std::string& default_topic, Invocation& invocation) {
  const bool sends = entry.command == Command::robot_command;
  // A joint always has its colon, so a first argument without one is the topic.
  std::string positional_topic;
  // For robot-echo and robot-hz the first argument is the topic whatever it contains. For
  // robot-command, a topic with a colon in it would be taken for a joint, so it can only be given
  // with --topic.
  if (!positionals.empty() && (!sends || positionals[0].find(':') == std::string::npos)) {
    positional_topic = positionals[0];
    positionals.erase(positionals.begin());
  }
  // With the topic taken out, the commands that only listen have no use for further arguments.
  if (!sends && !positionals.empty()) return error("unexpected argument " + in_quotes(positionals[0]));
  const auto topic_option = options.find("--topic");
  if (topic_option != options.end() && !positional_topic.empty()) {
    return error("topic given twice: " + in_quotes(positional_topic) + " and --topic " + in_quotes(topic_option->second));
  }
  // An explicit --topic is used as it stands, without the prefix, and so is a positional topic;
  // only the default topic carries the prefix.
  invocation.topic = topic_option != options.end() ? topic_option->second
                     : !positional_topic.empty()   ? positional_topic
                                                   : default_topic;
  if (sends) {
    // Tested after the topic is removed, so a lone argument without a colon is read as the topic
    // and ends up here, with no joint left.
    if (positionals.empty()) {
      return error("missing <joint>:mode=<mode>,... for robot-command (try bridgectl robot-command --help)");
    }
    for (const std::string& text : positionals) {
      // A new joint for each argument, so that members set by one do not carry over to the next.
      Talvex::RobotJointCommand joint;
      // An empty string from parse_robot_joint means success; anything else is the message for the
      // user.
      if (const std::string problem = parse_robot_joint(text, joint); !problem.empty()) return error(problem);
      // A command holds one set-point for each joint, so a second one for the same target is
      // refused instead of one silently winning.
      const bool twice = std::any_of(invocation.robot_joints.begin(), invocation.robot_joints.end(),
                                     [&joint](const Talvex::RobotJointCommand& c) { return c.target == joint.target; });
      if (twice) return error("joint " + joint.target + " given twice");
      invocation.robot_joints.push_back(joint);
    }
    // Has to precede read_stream_options, which overwrites it when --timeout is given. The
    // listening commands do not get this default, as their time-out limits how long they run and
    // not a wait for an answer.
    invocation.timeout = kDefaultMatchWait;
    if (const auto cycle = options.find("--cycle"); cycle != options.end()) {
      int number = 0;
      if (!parse_positive(cycle->second, number)) {
        return error("bad value " + in_quotes(cycle->second) + " for --cycle (the command's cycle number, 1 to " +
                     std::to_string(INT_MAX) + ")");
      }
      invocation.cycle = static_cast<std::uint64_t>(number);
    }
  }
  if (std::string problem; !read_stream_options(options, invocation, problem)) return error(problem);
  // Of the whole-robot commands only robot-echo accepts --field, so for the other two the list is
  // empty and this succeeds without adding anything.
  if (std::string problem;
      !read_response_fields(field_options, robot_state_fields(), entry.name, invocation.response_fields, problem)) {
    return error(problem);
  }
  return {ParsedCommandLine::Outcome::run, invocation, ""};
}

}  // namespace

// Expects the arguments without the program's name, so args[0] is the command. Options and
// positionals may be mixed freely after it, because they are all collected before any positional
// is given a meaning. `default_prefix` counts only where --prefix is absent.
ParsedCommandLine parse_command_line(const std::vector<std::string>& args, const std::string& default_prefix) {
  if (args.empty()) return error("missing command (try bridgectl --help)");
  const auto is_help = [](const std::string& arg) { return arg == "--help" || arg == "-h"; };
  if (is_help(args[0]) || args[0] == "help") return help(general_help());
  if (args[0] == "--version") {
    if (args.size() > 1) return error("unexpected argument " + in_quotes(args[1]) + " after --version");
    return help(version_text());
  }
  const CommandSpec* entry = find_command(args[0]);
  if (entry == nullptr) {
    // An empty command name is fine here: indexing an empty std::string at 0 yields the null
    // character, so the message says "unknown command ''".
    return error((args[0][0] == '-' ? "unknown option " : "unknown command ") + in_quotes(args[0]) +
                 " (try bridgectl --help)");
  }
  // Looked for before anything else is parsed, so --help wins over mistakes elsewhere on the line.
  // It also wins where it stands as the value of another option, as in "--topic --help".
  if (std::any_of(args.begin() + 1, args.end(), is_help)) return help(command_help(*entry));

  std::map<std::string, std::string> options;
  // --field may come more than once; every other option once, the last one counting.
  std::vector<std::string> field_options;
  std::vector<std::string> positionals;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" and an empty argument count as positionals. Negative numbers cause no trouble,
    // since they come inside field=value, which does not begin with a dash.
    if (arg.size() < 2 || arg[0] != '-') {
      positionals.push_back(arg);
      continue;
    }
    // Without an equals sign, substr receives npos and returns the whole argument. "--timeout=500"
    // splits into "--timeout" and "500".
    const size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    const bool takes_value = contains(kValueOptions, name);
    // Both checks come before a value is consumed, so the message names the option itself and not
    // the argument after it.
    if (!takes_value && !contains(kFlagOptions, name)) return error("unknown option " + in_quotes(arg));
    if (!accepts(*entry, name)) return error("option " + name + " does not apply to " + entry->name);
    if (!takes_value) {
      if (equals != std::string::npos) return error("option " + name + " takes no value: " + in_quotes(arg));
      // For flags only the presence of the key matters; it is read back with count().
      options[name] = "";
      continue;
    }
    std::string value;
    if (equals != std::string::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      // Advancing i keeps the loop from seeing the value again as an argument of its own. The
      // value is taken whatever it looks like: "--topic --pretty" sets the topic to "--pretty".
      value = args[++i];
    } else {
      return error("option " + name + " needs a value");
    }
    if (name == "--field") {
      field_options.push_back(value);
    } else {
      options[name] = value;
    }
  }

  Invocation invocation;
  invocation.command = entry->command;
  // Read ahead of the branches below because each command takes --domain.
  if (std::string problem; !read_domain(options, invocation.domain, problem)) return error(problem);
  const auto topic_option = options.find("--topic");
  const auto prefix_option = options.find("--prefix");
  if (entry->command == Command::status || entry->command == Command::list) {
    if (!positionals.empty()) return error("unexpected argument " + in_quotes(positionals[0]));
    // With --prefix a/ the topic becomes "a/bridge_status". A --topic replaces the whole name, and
    // the prefix then has no effect.
    invocation.topic = topic_option != options.end()
                           ? topic_option->second
                           : (prefix_option != options.end() ? prefix_option->second : default_prefix) + kStatusTopic;
    invocation.timeout = kDefaultMatchWait;
    if (std::string problem; !read_timeout(options, invocation.timeout, problem)) return error(problem);
    // list accepts none of these three flags, so for it they were refused earlier and stay false
    // here.
    invocation.watch = options.count("--watch") > 0;
    invocation.json = options.count("--json") > 0;
    invocation.wide = options.count("--wide") > 0;
    if (invocation.json && invocation.wide) return error("--wide is for the table; --json has every member already");
    return {ParsedCommandLine::Outcome::run, invocation, ""};
  }
  if (!entry->on_kinds) {
    const std::string default_topic = (prefix_option != options.end() ? prefix_option->second : default_prefix) + kRobotTopic;
    return parse_robot(*entry, options, field_options, positionals, default_topic, invocation);
  }
  // call and pub need the positionals after the kind for the target and the fields, so for them
  // the topic can come only from --topic or the default.
  const bool sends = entry->command == Command::call || entry->command == Command::pub;
  std::string positional_topic;
  if (!sends && positionals.size() > 2) {
    return error("unexpected argument " + in_quotes(positionals[2]));
  }
  // Of two arguments the first is the topic and the second the kind; a single one is the kind.
  // Erasing the topic leaves the kind at index 0 in each case, which the code below relies on.
  if (!sends && positionals.size() == 2) {
    positional_topic = positionals[0];
    positionals.erase(positionals.begin());
  }
  if (positionals.empty()) return error("missing <kind> for " + entry->name + " (try bridgectl " + entry->name + " --help)");
  invocation.kind = find_kind(positionals[0]);
  if (invocation.kind == nullptr) return error("unknown kind " + in_quotes(positionals[0]) + " (try bridgectl --help)");
  // The kind's own name, not the word typed, goes into the default topic, so either of a kind's
  // names leads to the same topic.
  const std::string& kind_name = invocation.kind->name;

  if (sends) {
    // The target can be present and still empty, since an empty argument is kept as a positional.
    if (positionals.size() < 2 || positionals[1].empty()) {
      return error("missing <target> for " + entry->name + " " + kind_name);
    }
    invocation.target = positionals[1];
    for (size_t i = 2; i < positionals.size(); ++i) {
      const std::string& assignment = positionals[i];
      // Splits at the first equals sign, so a value may contain further ones.
      const size_t equals = assignment.find('=');
      if (equals == std::string::npos) return error("expected field=value, got " + in_quotes(assignment));
      const std::string field = assignment.substr(0, equals);
      const std::string text = assignment.substr(equals + 1);
      switch (invocation.kind->operations->check_field(field, text)) {
        case FieldResult::ok:
          // The text is kept as typed, not a converted value; check_field has only confirmed that
          // it suits the field. A field given twice is stored twice, in the order typed.
          invocation.fields.emplace_back(field, text);
          break;
        case FieldResult::unknown_field:
          return error("unknown field " + in_quotes(field) + " for " + kind_name);
        case FieldResult::bad_value: {
          std::string type;
          // Looks the type up again only to name it in the message.
          for (const FieldInfo& info : invocation.kind->operations->request_fields()) {
            if (info.name == field) type = info.type;
          }
          return error("bad value " + in_quotes(text) + " for field " + field + " (" + type + ")");
        }
      }
    }
  }

  // Only echo and hz can get here with a positional topic; for call and pub it is still empty.
  if (topic_option != options.end() && !positional_topic.empty()) {
    return error("topic given twice: " + in_quotes(positional_topic) + " and --topic " + in_quotes(topic_option->second));
  }
  invocation.topic = topic_option != options.end() ? topic_option->second
                     : !positional_topic.empty()   ? positional_topic
                     : (prefix_option != options.end() ? prefix_option->second : default_prefix) + kind_name;

  // Set before read_stream_options so that --timeout can replace it. echo and hz keep the
  // Invocation's initial value.
  if (sends) invocation.timeout = kDefaultMatchWait;
  if (entry->command == Command::call) {
    // The bridge's status topic follows the prefix but not --topic, so a call on a topic named in
    // full still looks for the status under the prefix in force.
    invocation.status_topic = (prefix_option != options.end() ? prefix_option->second : default_prefix) + kStatusTopic;
  }
  if (std::string problem; !read_stream_options(options, invocation, problem)) return error(problem);
  invocation.pretty = options.count("--pretty") > 0;
  // Among the commands on kinds only echo accepts --field, so for the others there is nothing to
  // check.
  if (std::string problem; !read_response_fields(field_options, invocation.kind->operations->response_fields(),
                                                 kind_name, invocation.response_fields, problem)) {
    return error(problem);
  }
  // Comes last, so a mistake in the target, fields or other options is reported before a missing
  // rate. There is no default rate, as the user has to choose how fast requests reach the device.
  if (entry->command == Command::pub) {
    const auto rate = options.find("--rate");
    if (rate == options.end()) return error("missing --rate for pub (requests per second, e.g. --rate 10)");
    if (!parse_rate(rate->second, invocation.rate_hz)) {
      return error("bad value " + in_quotes(rate->second) + " for --rate (requests per second, from 0.001 to 10000)");
    }
  }
  return {ParsedCommandLine::Outcome::run, invocation, ""};
}

}  // namespace bridgectl
