#include "recording/dump_writer.h"

#include "base/log_event.h"
#include "base/printable_text.h"
#include "base/wall_clock.h"
#include "recording/kept_recordings.h"
#include "recording/recording_format.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

// About a second of the heaviest traffic (32 motors at 1000 Hz, both directions).
constexpr size_t kQueueCapacity = 16u << 20;
// Items reach the file at least this often, so that a crash loses little.
constexpr auto kFlushPeriod = std::chrono::milliseconds(50);
// A queue this full wakes the writer before the period is over.
constexpr size_t kWakeSize = 1u << 20;
// Ends of the last items in the file that are remembered: enough for the closing
// bracket to find room on a full disk, whatever the items' sizes.
constexpr size_t kRememberedEnds = 64;

struct ItemHeader {
  std::int64_t timestamp;
  std::uint32_t tag_size;
  std::uint32_t payload_size;
  PayloadForm form;
};

}  // namespace

DumpWriter::~DumpWriter() { close(); }

bool DumpWriter::open(const std::string& path, const RecordingLimits& limits) {
  path_ = path;
  limits_ = limits;
  removed_ += keep_previous_recording(path_, kept_bytes());
  if (!file_.open(path)) return false;
  accepting_ = true;
  thread_ = std::thread(&DumpWriter::write_loop, this);
  // Named, so that its share of the bridge's CPU time can be told apart.
  pthread_setname_np(thread_.native_handle(), "dump writer");
  return true;
}

void DumpWriter::push(std::string_view tag, std::string_view payload, PayloadForm form) {
  const size_t size = sizeof(ItemHeader) + tag.size() + payload.size();
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!accepting_) return;
    if (pending_.size() + size > kQueueCapacity) {
      if (overflowed_++ == 0) {
        log_event(LOG_WARNING, nullptr, "Recorder queue is full, dropping items until the dump file %s catches up.\n",
                  printable_text(path_).c_str());
      }
      return;
    }
    // The time is taken under the lock so that timestamps follow the order of the file.
    const ItemHeader header{get_current_timestamp(), static_cast<std::uint32_t>(tag.size()),
                            static_cast<std::uint32_t>(payload.size()), form};
    wake = pending_.size() < kWakeSize && pending_.size() + size >= kWakeSize;
    pending_.append(reinterpret_cast<const char*>(&header), sizeof header);
    pending_.append(tag);
    pending_.append(payload);
  }
  if (wake) wake_.notify_one();
}

DumpWriter::Totals DumpWriter::close() {
  if (closed_) return totals_;
  closed_ = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    accepting_ = false;
    closing_ = true;
  }
  wake_.notify_one();
  if (!thread_.joinable()) return totals_;
  const bool stalled = !wait_for_writer();
  // The writer then drops what is left and ends at once.
  if (stalled) file_.abandon();
  thread_.join();
  file_.close();
  if (stalled) {
    log_event(LOG_WARNING, nullptr, "Stopped waiting for the dump path %s: it took no data for a second.\n",
              printable_text(path_).c_str());
  }
  totals_.written = written_;
  totals_.dropped = lost_ + overflowed_;
  totals_.failed = failed_;
  totals_.rolled = rolled_;
  totals_.removed = removed_;
  return totals_;
}

bool DumpWriter::wait_for_writer() {
  using Clock = std::chrono::steady_clock;
  constexpr auto kLook = std::chrono::milliseconds(100);
  const Clock::time_point limit = Clock::now() + kCloseLimit;
  std::uint64_t taken = file_.taken();
  Clock::time_point stalled_since = Clock::now();
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (finished_cv_.wait_for(lock, kLook, [this] { return finished_; })) return true;
    const Clock::time_point now = Clock::now();
    if (now >= limit) return false;
    // Stalled: waiting for room in the file, which takes nothing meanwhile. A writer
    // busy turning items into text is not.
    const std::uint64_t now_taken = file_.taken();
    if (!file_.waiting_for_room() || now_taken != taken) {
      taken = now_taken;
      stalled_since = now;
    } else if (now - stalled_since >= kStallLimit) {
      return false;
    }
  }
}

DumpWriter::Totals DumpWriter::so_far() {
  std::lock_guard<std::mutex> lock(mutex_);
  return {written_, lost_ + overflowed_, failed_, rolled_, removed_};
}

void DumpWriter::write_loop() {
  // A pipe whose reader went away fails the write (EPIPE) instead of ending the bridge.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

  std::string batch;
  for (;;) {
    bool closing;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait_for(lock, kFlushPeriod, [this] { return closing_ || pending_.size() >= kWakeSize; });
      // The emptied batch goes back as the queue, so both keep their capacity.
      batch.swap(pending_);
      closing = closing_;
    }
    write_batch(batch);
    batch.clear();
    if (closing) break;
  }
  close_array();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
  }
  finished_cv_.notify_all();
}

void DumpWriter::close_array() {
  if (file_items_ == 0) return;
  const char closing = ']';
  while (file_.write(&closing, 1) != 1) {
    const int error = errno;
    // A full disk: the last item gives its room to the bracket.
    if (error != ENOSPC || !file_.regular() || file_item_ends_.size() < 2) {
      report_write_failure(error);
      // A file abandoned at the stop has been reported there.
      if (error != ECANCELED) {
        log_event(LOG_ERR, nullptr, "The dump path %s is left without its closing bracket: %s.\n",
                  printable_text(path_).c_str(), std::strerror(error));
      }
      return;
    }
    file_item_ends_.pop_back();
    file_size_ = file_item_ends_.back();
    file_.truncate(file_size_);
    --written_;
    --file_items_;
    ++lost_;
  }
}

void DumpWriter::write_batch(const std::string& batch) {
  text_.clear();
  item_ends_.clear();
  for (size_t at = 0; at < batch.size();) {
    ItemHeader header;
    std::memcpy(&header, batch.data() + at, sizeof header);
    const std::string_view tag(batch.data() + at + sizeof header, header.tag_size);
    const std::string_view payload(tag.data() + tag.size(), header.payload_size);
    at += sizeof header + tag.size() + payload.size();
    if (failed_) {
      ++lost_;
      continue;
    }
    item_.clear();
    append_recording_item(item_, tag, payload, header.timestamp, header.form);
    if (full_before(item_.size())) {
      write_text();
      if (!failed_) roll_over();
      if (failed_) {
        ++lost_;
        continue;
      }
    }
    text_ += file_items_ == 0 && item_ends_.empty() ? '[' : ',';
    text_ += item_;
    item_ends_.push_back(text_.size());
  }
  write_text();
}

std::uint64_t DumpWriter::kept_bytes() const {
  // Room for a full current file beside the kept ones.
  return limits_.total_bytes > limits_.file_bytes ? limits_.total_bytes - limits_.file_bytes : 0;
}

bool DumpWriter::full_before(size_t size) const {
  if (!file_.regular() || (file_items_ == 0 && item_ends_.empty())) return false;
  // The separator before the item and the closing bracket after it.
  const std::uint64_t after = static_cast<std::uint64_t>(file_size_) + text_.size() + 1 + size + 1;
  return after > limits_.file_bytes;
}

void DumpWriter::roll_over() {
  close_array();
  if (failed_) return;
  file_.close();
  log_event(LOG_NOTICE, nullptr, "The dump path %s reached its limit of %llu bytes: rolling over to a new file.\n",
            printable_text(path_).c_str(), static_cast<unsigned long long>(limits_.file_bytes));
  removed_ += keep_previous_recording(path_, kept_bytes());
  ++rolled_;
  file_items_ = 0;
  file_size_ = 0;
  file_item_ends_.clear();
  if (!file_.open(path_)) report_write_failure(errno);
}

void DumpWriter::write_text() {
  if (text_.empty()) return;
  // The end of the opening bracket, where the first item could give its room back.
  if (file_items_ == 0) file_item_ends_.push_back(file_size_ + 1);
  const size_t done = file_.write(text_.data(), text_.size());
  const int error = errno;
  // Keep the items that reached the file whole, and cut off the one written in part.
  const auto whole = static_cast<size_t>(std::upper_bound(item_ends_.begin(), item_ends_.end(), done) -
                                         item_ends_.begin());
  for (size_t i = whole > kRememberedEnds ? whole - kRememberedEnds : 0; i < whole; ++i) {
    file_item_ends_.push_back(file_size_ + static_cast<off_t>(item_ends_[i]));
  }
  while (file_item_ends_.size() > kRememberedEnds) file_item_ends_.pop_front();
  written_ += static_cast<long>(whole);
  file_items_ += static_cast<long>(whole);
  if (whole > 0) file_size_ += static_cast<off_t>(item_ends_[whole - 1]);
  const bool complete = done == text_.size();
  const size_t cut = item_ends_.size() - whole;
  text_.clear();
  item_ends_.clear();
  if (complete) return;
  lost_ += static_cast<long>(cut);
  file_.truncate(file_size_);
  report_write_failure(error);
}

void DumpWriter::report_write_failure(int error) {
  if (failed_) return;
  failed_ = true;
  // Abandoned at the stop: the stop says so itself.
  if (error == ECANCELED) return;
  log_event(LOG_ERR, nullptr, "Failed to write the dump path %s: %s. Later items are dropped.\n",
            printable_text(path_).c_str(), std::strerror(error));
}
