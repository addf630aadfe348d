// The bridge's log under a service manager, played by this test: the bridge runs in a
// mount namespace of its own where the journal's socket (/run/systemd/journal/socket)
// is a socket of the test's, and with JOURNAL_STREAM naming its standard output (and
// standard error, which goes to the same pipe, as under the service manager). Each
// event then arrives as one journal entry with its priority and device, its text as the
// same bridge prints it elsewhere; when JOURNAL_STREAM names another file, standard
// output carries the lines as before and nothing reaches the journal.
#include "sim_robot.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>

using namespace std::chrono_literals;
using namespace test_support;

namespace {

using Entry = std::map<std::string, std::string>;

// One datagram of the journal's native protocol: fields "KEY=value\n", or, for a value
// that holds a line end, "KEY\n", its length (64 bits, little-endian), the value, "\n".
// Empty when the datagram does not follow it.
std::optional<Entry> parse_entry(const std::string& data) {
  Entry entry;
  size_t at = 0;
  while (at < data.size()) {
    const size_t line_end = data.find('\n', at);
    if (line_end == std::string::npos) return std::nullopt;
    const size_t equals = data.find('=', at);
    if (equals < line_end) {
      entry[data.substr(at, equals - at)] = data.substr(equals + 1, line_end - equals - 1);
      at = line_end + 1;
      continue;
    }
    const std::string key = data.substr(at, line_end - at);
    at = line_end + 1;
    if (data.size() - at < 8) return std::nullopt;
    std::uint64_t length = 0;
    for (int i = 7; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(data[at + i]);
    at += 8;
    if (data.size() - at < length + 1 || data[at + length] != '\n') return std::nullopt;
    entry[key] = data.substr(at, length);
    at += length + 1;
  }
  return entry;
}

// The journal's socket: every datagram is one entry. An entry too large for a datagram
// comes as a memory file passed along (SCM_RIGHTS), which is read the same way.
class JournalStandIn {
 public:
  explicit JournalStandIn(const std::string& folder) : path_(folder + "/socket") {
    socket_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    bound_ = socket_ >= 0 && path_.size() < sizeof address.sun_path &&
             bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~JournalStandIn() {
    if (socket_ >= 0) close(socket_);
    unlink(path_.c_str());
  }

  bool bound() const { return bound_; }
  const std::vector<Entry>& entries() const { return entries_; }

  // Reads entries until one satisfies `wanted` (true) or none has for `timeout`.
  template <class Predicate>
  bool wait_for(Predicate wanted, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t seen = 0;
    while (true) {
      for (; seen < entries_.size(); ++seen) {
        if (wanted(entries_[seen])) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms || !read_one(left)) return false;
    }
  }

  // Reads what has arrived (everything a process that has ended sent).
  void drain() {
    for (int i = 0; i < 100000 && read_one(0ms); ++i) {
    }
  }

 private:
  bool read_one(std::chrono::milliseconds wait) {
    pollfd ready{socket_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(wait.count())) != 1) return false;
    std::string data(256 * 1024, '\0');
    iovec buffer{data.data(), data.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &buffer;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t size = recvmsg(socket_, &message, MSG_CMSG_CLOEXEC);
    if (size < 0) return false;
    data.resize(static_cast<size_t>(size));
    if (const cmsghdr* passed = CMSG_FIRSTHDR(&message); passed != nullptr && passed->cmsg_type == SCM_RIGHTS) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(passed), sizeof fd);
      data = read_file("/proc/self/fd/" + std::to_string(fd));
      close(fd);
    }
    const std::optional<Entry> entry = parse_entry(data);
    EXPECT_TRUE(entry) << "not a journal entry: " << data;
    if (entry) entries_.push_back(*entry);
    return true;
  }

  std::string path_;
  int socket_ = -1;
  bool bound_ = false;
  std::vector<Entry> entries_;
};

// A motor that takes every request and never answers: each exchange times out alike.
class SilentMotor {
 public:
  explicit SilentMotor(const char* ip) {
    for (int port : {2333, 2335}) {
      const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(port));
      inet_pton(AF_INET, ip, &address.sin_addr);
      bound_ = bound_ && fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      if (fd >= 0) sockets_.push_back(fd);
    }
  }
  ~SilentMotor() {
    for (int fd : sockets_) close(fd);
  }
  bool bound() const { return bound_; }

 private:
  std::vector<int> sockets_;
  bool bound_ = true;
};

// Where the bridge's standard output goes, as JOURNAL_STREAM tells it.
enum class Stream { NotSet, Journal, OtherFile };

// The bridge in a mount namespace whose /run/systemd/journal is `journal_folder`.
std::unique_ptr<ChildProcess> launch_in_namespace(const std::string& config_path, const std::string& folder,
                                                  const std::string& journal_folder, Stream stream) {
  static const char* const kScript =
      "mount -t tmpfs -o size=1m tmpfs /run && mkdir -p /run/systemd/journal &&"
      " mount --bind \"$2\" /run/systemd/journal || exit 97\n"
      "case \"$3\" in\n"
      "  journal) JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/1) && export JOURNAL_STREAM || exit 98 ;;\n"
      "  other) JOURNAL_STREAM=$(stat -c %d:%i /run/systemd/journal/socket) && export JOURNAL_STREAM || exit 98 ;;\n"
      "esac\n"
      "exec \"$1\" use_imu\n";
  const char* mode = stream == Stream::Journal ? "journal" : stream == Stream::OtherFile ? "other" : "none";
  ProcessOptions options;
  options.args = {"--mount", "/bin/sh", "-c", kScript, "sh", built_program("Bridge/src/bridge"), journal_folder, mode};
  options.env["BRIDGE_CONFIG_FILE"] = config_path;
  options.env["JOURNAL_STREAM"] = std::nullopt;
  options.working_directory = folder;
  // As under the service manager, standard error goes where standard output goes.
  options.merge_stderr = true;
  return std::make_unique<ChildProcess>("/usr/bin/unshare", options);
}

bool can_make_mount_namespace() {
  ProcessOptions options;
  options.args = {"--mount", "true"};
  ChildProcess probe("/usr/bin/unshare", options);
  return probe.wait_exit(10s) == 0;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  lines.push_back(text.substr(at));
  return lines;
}

// Whether `lines` hold the lines of `text` one after the other.
bool printed_whole(const std::vector<std::string>& lines, const std::string& text) {
  const std::vector<std::string> wanted = split_lines(text);
  return std::search(lines.begin(), lines.end(), wanted.begin(), wanted.end()) != lines.end();
}

// The lines of a block that begins with `first` and runs to the line that closes the
// device's configuration ("]") or follows it (", nbytes = ..."); empty when there is none.
std::vector<std::string> lines_of_block(const std::vector<std::string>& lines, const std::string& first) {
  const auto starts = std::find_if(lines.begin(), lines.end(),
                                   [&](const std::string& line) { return line.rfind(first, 0) == 0; });
  const auto last = std::find_if(starts, lines.end(), [](const std::string& line) {
    return line == "]" || line.rfind(", nbytes = ", 0) == 0;
  });
  if (last == lines.end()) return {};
  return std::vector<std::string>(starts, last + 1);
}

bool message_starts(const Entry& entry, const std::string& prefix) {
  const auto message = entry.find("MESSAGE");
  return message != entry.end() && message->second.rfind(prefix, 0) == 0;
}

const Entry* find_entry(const std::vector<Entry>& entries, const std::string& prefix) {
  for (const Entry& entry : entries) {
    if (message_starts(entry, prefix)) return &entry;
  }
  return nullptr;
}

std::string field(const Entry* entry, const std::string& key) {
  if (entry == nullptr) return "(no entry)";
  const auto found = entry->find(key);
  return found == entry->end() ? "(none)" : found->second;
}

constexpr const char* kStartup = "talvex-bridge ";
constexpr const char* kDeviceBlock = "Create device instance by json: [Joint_1] [";
constexpr const char* kFirstFailure = "No response message from UDP. request = ";
constexpr const char* kStillFailing = "Device Joint_1 is still failing at the stop: ";
constexpr const char* kStopped = "Bridge has been stopped.";
constexpr const char* kAbsentLine = "/dev/ttyTALVEX_JOURNAL_ABSENT";

class JournalLog : public testing::Test {
 protected:
  void SetUp() override {
    if (!can_make_mount_namespace()) GTEST_SKIP() << "no mount namespace can be made here";
    folder_ = test_folder("journal");
    journal_folder_ = folder_ + "/journal";
    mkdir(journal_folder_.c_str(), 0755);
    Json::Value config;
    config["topic_prefix"] = "journal" + std::to_string(getpid()) + "/";
    config["devices"]["Joint_1"]["type"] = "MotorV2";
    config["devices"]["Joint_1"]["ip"] = kMotorIp;
    config["workers"].append(worker("PVCStateWorker", "pvc_state", 50));
    // Its line's absence is said on standard error.
    config["devices"]["IMU_1"]["type"] = "IMU";
    config["devices"]["IMU_1"]["serial_port"] = kAbsentLine;
    config["devices"]["IMU_1"]["baud_rate"] = 921600;
    config["devices"]["IMU_1"]["optional"] = true;
    config_path_ = write_config(config, folder_);
    motor_ = std::make_unique<SilentMotor>(kMotorIp);
    ASSERT_TRUE(motor_->bound());
    journal_ = std::make_unique<JournalStandIn>(journal_folder_);
    ASSERT_TRUE(journal_->bound());

    // What the bridge prints where its output is not the journal.
    printed_ = run(Stream::NotSet)->lines();
    EXPECT_TRUE(journal_->entries().empty());
    ASSERT_FALSE(printed_.empty());
    EXPECT_EQ(printed_.front().rfind(kStartup, 0), 0u) << printed_.front();
  }

  // A run from start-up to an orderly stop, once the device's first failure is out.
  std::unique_ptr<ChildProcess> run(Stream stream) {
    JournalStandIn& journal = *journal_;
    auto bridge = launch_in_namespace(config_path_, folder_, journal_folder_, stream);
    if (stream == Stream::Journal) {
      EXPECT_TRUE(journal.wait_for([](const Entry& e) { return message_starts(e, "Application has running..."); }, 20s));
      EXPECT_TRUE(journal.wait_for([](const Entry& e) { return message_starts(e, kFirstFailure); }, 10s));
    } else {
      EXPECT_TRUE(wait_running(*bridge));
      EXPECT_TRUE(bridge->wait_for_line(kFirstFailure, 10s));
    }
    EXPECT_EQ(stop_process(*bridge), 0);
    journal.drain();
    return bridge;
  }

  static constexpr const char* kMotorIp = "127.0.0.51";
  std::string folder_;
  std::string journal_folder_;
  std::string config_path_;
  std::unique_ptr<SilentMotor> motor_;
  std::unique_ptr<JournalStandIn> journal_;
  std::vector<std::string> printed_;
};

TEST_F(JournalLog, EachEventIsOneEntryWithItsPriorityAndDevice) {
  const auto bridge = run(Stream::Journal);
  const std::vector<std::string>& printed = printed_;
  const std::vector<Entry>& entries = journal_->entries();
  for (const Entry& entry : entries) {
    const std::string message = field(&entry, "MESSAGE");
    EXPECT_TRUE(message != "{" && message != "}" && message != "]" &&
                (message.empty() || message.back() != '\n')) << message;
    EXPECT_EQ(field(&entry, "SYSLOG_IDENTIFIER"), "bridge") << message;
    EXPECT_NE(field(&entry, "PRIORITY"), "(none)") << message;
  }

  const Entry* startup = find_entry(entries, kStartup);
  EXPECT_EQ(field(startup, "MESSAGE"), printed.front());
  EXPECT_EQ(field(startup, "PRIORITY"), "6");
  EXPECT_EQ(field(startup, "TALVEX_DEVICE"), "(none)");

  // The device's configuration and its first failure, several lines each, are one entry each.
  for (const char* block : {kDeviceBlock, kFirstFailure}) {
    const std::string message = field(find_entry(entries, block), "MESSAGE");
    EXPECT_GT(split_lines(message).size(), 3u) << message;
    EXPECT_TRUE(printed_whole(printed, message)) << message;
  }
  EXPECT_EQ(field(find_entry(entries, kDeviceBlock), "PRIORITY"), "6");
  EXPECT_EQ(field(find_entry(entries, kDeviceBlock), "TALVEX_DEVICE"), "Joint_1");
  EXPECT_EQ(field(find_entry(entries, kFirstFailure), "PRIORITY"), "3");
  EXPECT_EQ(field(find_entry(entries, kFirstFailure), "TALVEX_DEVICE"), "Joint_1");
  EXPECT_EQ(field(find_entry(entries, kStillFailing), "PRIORITY"), "4");
  EXPECT_EQ(field(find_entry(entries, kStillFailing), "TALVEX_DEVICE"), "Joint_1");
  const Entry* no_line = find_entry(entries, std::string("Error opening ") + kAbsentLine + ": ");
  EXPECT_EQ(field(no_line, "PRIORITY"), "3");
  EXPECT_TRUE(no_line != nullptr && printed_whole(printed, field(no_line, "MESSAGE")));
  EXPECT_EQ(field(find_entry(entries, "Device IMU_1 is optional: "), "PRIORITY"), "4");
  EXPECT_EQ(field(find_entry(entries, "Device IMU_1 is optional: "), "TALVEX_DEVICE"), "IMU_1");

  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(field(&entries.back(), "MESSAGE"), kStopped);
  EXPECT_EQ(field(&entries.back(), "PRIORITY"), "6");
  // Nothing of the log went to standard output as well.
  for (const std::string& line : bridge->lines()) {
    EXPECT_EQ(std::count(printed.begin(), printed.end(), line), 0) << line;
  }
}

TEST_F(JournalLog, AnotherStreamKeepsThePrintedLines) {
  const std::vector<std::string>& printed = printed_;
  // The variable names a file that is not the bridge's standard output.
  const std::vector<std::string> elsewhere = run(Stream::OtherFile)->lines();
  EXPECT_TRUE(journal_->entries().empty());
  ASSERT_FALSE(elsewhere.empty());
  EXPECT_EQ(elsewhere.front(), printed.front());
  EXPECT_EQ(elsewhere.back(), kStopped);
  for (const char* first : {kDeviceBlock, kFirstFailure}) {
    const std::vector<std::string> block = lines_of_block(printed, first);
    EXPECT_FALSE(block.empty()) << first;
    EXPECT_EQ(lines_of_block(elsewhere, first), block);
  }
}

}  // namespace
