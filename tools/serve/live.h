// The live data of `tervin serve`, shared between the scan loop, which owns
// the plant, and the threads that serve clients (HTTP, the event stream,
// MQTT). The scan loop only ever writes into these structures without waiting:
// the history ring is a sequence-locked table of atomics, the layout of the
// points is an immutable object swapped whole on a reload, the scan figures
// are atomic counters. Clients read them; a torn read of a row is detected
// and retried or skipped, never waited for by the writer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tervin::serve {

// Milliseconds since the Unix epoch (UTC), the time of every sample.
int64_t nowMs();

// One point the service shows and keeps history of.
struct PointInfo {
  int point = 0;
  std::string tag;
  std::string text;  // trailing blanks removed
  std::string unit;  // taken from the end of the text, "" when it names none
  bool written = false;  // a formula of the compiled tasks writes it
};

// The points of one compiled image: which are shown (named or written by a
// formula, in point order: the columns of the history) and the tag of every
// point of the plant (inputs may be set on any point). Immutable once made.
struct Layout {
  uint64_t image = 0;  // 0 for the image of the start-up compile, +1 per reload
  int64_t loadedMs = 0;
  std::vector<PointInfo> points;
  std::unordered_map<std::string, int> column;      // tag -> index into points
  std::unordered_map<std::string, int> plantPoint;  // tag -> point 1..5000 (first with it)

  const PointInfo* find(std::string_view tag) const;
  int columnOf(std::string_view tag) const;  // -1 when the tag is not shown
};

// The unit at the end of a point text ("Main steam flow t/h" -> "t/h").
std::string unitOfText(std::string_view text);

// One scan's row of the history, as a reader copies it out.
struct Row {
  uint64_t scan = 0;  // 1-based scan number; 0 for none
  int64_t timeMs = 0;
  std::vector<double> values;
  std::vector<int16_t> qualities;
};

// A bounded ring of the last rows scans wrote, one column per shown point.
// One writer (the scan loop), any number of readers; the writer never waits.
class Ring {
 public:
  Ring(std::shared_ptr<const Layout> layout, size_t rows);
  const Layout& layout() const { return *layout_; }
  std::shared_ptr<const Layout> layoutPtr() const { return layout_; }
  size_t rows() const { return rows_; }
  size_t columns() const { return cols_; }
  // Bytes the ring holds.
  size_t bytes() const;
  // Number of the last scan written, 0 before the first.
  uint64_t lastScan() const { return written_.load(std::memory_order_acquire); }

  // Writer: the row of scan (numbers increase by one from the first written).
  void write(uint64_t scan, int64_t timeMs, const double* values, const int16_t* qualities);
  // Writer: copies the history of the points that other shares with this
  // ring's layout (after a reload), keeping the scan numbers.
  void adopt(const Ring& other);

  // Reader: the row of scan into out (columns cols, or all when empty); false
  // when that scan is no longer (or not yet) in the ring or was being
  // overwritten.
  bool read(uint64_t scan, Row& out, const std::vector<int>& cols = {}) const;
  // Reader: the time of scan, or -1.
  int64_t timeOf(uint64_t scan) const;
  // Oldest scan still in the ring (0 when empty).
  uint64_t firstScan() const;

 private:
  std::shared_ptr<const Layout> layout_;
  size_t rows_, cols_;
  std::unique_ptr<std::atomic<uint64_t>[]> stamp_;  // 2*scan when complete, odd while written
  std::unique_ptr<std::atomic<int64_t>[]> time_;
  std::unique_ptr<std::atomic<double>[]> value_;
  std::unique_ptr<std::atomic<int16_t>[]> quality_;
  std::atomic<uint64_t> written_{0};
};

// Rows a history of the given length needs at the scan interval, and the
// bytes per row of a ring of cols columns.
size_t ringRowsFor(double historySeconds, double intervalSeconds);
size_t ringBytesPerRow(size_t cols);

// One request to set a point, from HTTP or MQTT, applied before the next scan.
struct Input {
  int point = 0;
  double value = 0.0;
  int16_t quality = 0;
};

// The inputs waiting for the next scan. Producers add under a mutex held only
// for a push; the scan loop takes them all by swapping the vector. Bounded:
// beyond capacity the newest are refused and counted.
class InputQueue {
 public:
  explicit InputQueue(size_t capacity = 100000) : capacity_(capacity) {}
  bool push(const Input& in);
  void take(std::vector<Input>& out);
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  uint64_t accepted() const { return accepted_.load(std::memory_order_relaxed); }

 private:
  std::mutex mutex_;
  std::vector<Input> pending_;
  size_t capacity_;
  std::atomic<uint64_t> dropped_{0}, accepted_{0};
};

// Figures of the scan loop: the period from one scan's start to the next,
// as a histogram of 0.1 ms buckets up to 10 s (beyond counts in the last).
class ScanStats {
 public:
  static constexpr int kBuckets = 100001;
  static constexpr double kBucketMs = 0.1;
  void addPeriod(double ms);
  void addDuration(double ms);  // how long a scan's calculation took
  void addOverrun() { overruns_.fetch_add(1, std::memory_order_relaxed); }
  struct Summary {
    uint64_t count = 0, overruns = 0;
    double p50 = 0, p99 = 0, max = 0, mean = 0, durationMax = 0, durationMean = 0;
  };
  Summary summary() const;

 private:
  std::unique_ptr<std::atomic<uint32_t>[]> buckets_{new std::atomic<uint32_t>[kBuckets]()};
  std::atomic<uint64_t> count_{0}, overruns_{0}, durationCount_{0};
  std::atomic<double> sum_{0}, max_{0}, durationSum_{0}, durationMax_{0};
};

// Resident set of this process, in bytes (0 when unknown).
size_t residentBytes();

// The events of the event stream, numbered: the publisher adds them, each
// client waits for those after the last it sent. Keeps the last few; a
// client that falls further behind is told to resynchronise.
class EventHub {
 public:
  explicit EventHub(size_t keep = 256) : keep_(keep) {}
  void add(std::string name, std::string data);
  // Waits up to timeout for events after id; appends them (as SSE text) to
  // out and moves id on. False when the client fell behind the kept events
  // (id is moved to the newest, and out holds a resync event).
  bool next(uint64_t& id, std::string& out, std::chrono::milliseconds timeout);
  uint64_t lastId() const;
  void close();  // wakes every waiter for good
  bool closed() const { return closed_.load(); }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::pair<uint64_t, std::string>> events_;
  uint64_t last_ = 0;
  size_t keep_;
  std::atomic<bool> closed_{false};
};

}  // namespace tervin::serve
