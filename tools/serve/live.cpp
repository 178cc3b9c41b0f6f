// The live data of `tervin serve`: layouts, the history ring, the input
// queue, the scan figures and the event hub.
#include "live.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>

namespace tervin::serve {

// Uses the wall clock, so the result can step back when the system time is set.
int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The pointer leads into points and is good only as long as the Layout lives.
const PointInfo* Layout::find(std::string_view tag) const {
  const int c = columnOf(tag);
  return c < 0 ? nullptr : &points[static_cast<size_t>(c)];
}

int Layout::columnOf(std::string_view tag) const {
  const auto it = column.find(std::string(tag));
  return it == column.end() ? -1 : it->second;
}

namespace {

// Units plant texts end in, longest first where one ends another.
constexpr std::array<std::string_view, 40> kUnits = {
    "kgf/cm2 g", "kgf/cm2 a", "kgf/cm2", "deg C",   "deg F",  "Gcal/h", "kcal/kWh", "kcal/kg",
    "kcal/h",    "kJ/kWh",    "kJ/kg",   "kg/kg",   "kg/h",   "kg/s",   "t/h",      "Nm3/h",
    "mg/Nm3",    "m3/h",      "% dry",   "% wet",   "%",      "MPa g",  "MPa a",    "MPa",
    "kPa",       "mbar",      "bar",     "mm wc",   "mmHg",   "MW",     "MVAr",     "MVA",
    "kW",        "kV",        "Hz",      "rpm",     "ppm",    "mm",     "deg",      "K",
};

}  // namespace

// The unit must follow a blank and something before it: "Main steam flow t/h" gives "t/h", while
// "Crowbar" does not give "bar" and a text that is just "MW" gives "". The first match in the
// table wins, so its order matters.
std::string unitOfText(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  for (std::string_view unit : kUnits) {
    if (text.size() <= unit.size() || text.substr(text.size() - unit.size()) != unit) continue;
    if (text[text.size() - unit.size() - 1] != ' ') continue;
    return std::string(unit);
  }
  return "";
}

// ---- ring -------------------------------------------------------------------

size_t ringBytesPerRow(size_t cols) {
  // A cell takes 8 + 2 bytes, and a row adds 8 for its stamp and 8 for its time: 100 columns need
  // 1016 bytes.
  return cols * (sizeof(double) + sizeof(int16_t)) + sizeof(uint64_t) + sizeof(int64_t);
}

// One hour at 0.5 s gives 7200 rows. An interval below 1 ms counts as 1 ms, which rules out a
// division by zero, and the clamp keeps the result within what the cast can hold.
size_t ringRowsFor(double historySeconds, double intervalSeconds) {
  const double interval = std::max(intervalSeconds, 0.001);
  const double rows = std::ceil(historySeconds / interval);
  return static_cast<size_t>(std::clamp(rows, 2.0, 1e9));
}

// The column count is read from layout_, as the parameter has been moved from by then. All stamps
// start at 0, which matches no scan because the first complete stamp is 2. Two rows are the least,
// since readers leave the oldest one alone.
Ring::Ring(std::shared_ptr<const Layout> layout, size_t rows)
    : layout_(std::move(layout)),
      rows_(std::max<size_t>(rows, 2)),
      cols_(layout_->points.size()),
      stamp_(new std::atomic<uint64_t>[rows_]()),
      time_(new std::atomic<int64_t>[rows_]()),
      value_(new std::atomic<double>[rows_ * std::max<size_t>(cols_, 1)]()),
      quality_(new std::atomic<int16_t>[rows_ * std::max<size_t>(cols_, 1)]()) {}

size_t Ring::bytes() const { return rows_ * ringBytesPerRow(cols_); }

// A sequence lock without fences: the odd stamp is exchanged (acquire: the
// row's stores stay after it), the row is stored with release and loaded with
// acquire, so a reader that sees any new cell also sees the odd stamp when it
// reads the stamp again. On x86 all of these are plain moves.
void Ring::write(uint64_t scan, int64_t timeMs, const double* values, const int16_t* qualities) {
  // Scan numbers start at 1; a 0 would wrap around here. With 4 rows, scan 5 goes into row 0 over
  // scan 1, with stamp 9 while it is written and 10 when complete.
  const size_t r = (scan - 1) % rows_;
  stamp_[r].exchange(2 * scan - 1, std::memory_order_acq_rel);
  time_[r].store(timeMs, std::memory_order_release);
  std::atomic<double>* v = &value_[r * cols_];
  std::atomic<int16_t>* q = &quality_[r * cols_];
  for (size_t c = 0; c < cols_; ++c) {
    v[c].store(values[c], std::memory_order_release);
    q[c].store(qualities[c], std::memory_order_release);
  }
  stamp_[r].store(2 * scan, std::memory_order_release);
  // Published last, so a reader that takes this number from lastScan() finds the row complete.
  written_.store(scan, std::memory_order_release);
}

void Ring::adopt(const Ring& other) {
  const uint64_t last = other.lastScan();
  if (last == 0) return;
  // Column of this ring for each column of the other, by point number.
  std::unordered_map<int, size_t> mine;
  for (size_t c = 0; c < cols_; ++c) mine[layout_->points[c].point] = c;
  std::vector<int> from;
  std::vector<size_t> to;
  for (size_t c = 0; c < other.cols_; ++c) {
    const auto it = mine.find(other.layout_->points[c].point);
    if (it != mine.end()) {
      // from and to run in parallel: entry k of a row read with from belongs in column to[k] of
      // this ring.
      from.push_back(static_cast<int>(c));
      to.push_back(it->second);
    }
  }
  // Copies no more than the smaller ring can hold: with last = 100 and 60 rows it starts at scan
  // 41.
  const uint64_t first = last >= std::min(rows_, other.rows_) ? last - std::min(rows_, other.rows_) + 1 : 1;
  std::vector<double> values(cols_);
  std::vector<int16_t> qualities(cols_);
  Row row;
  for (uint64_t s = first; s <= last; ++s) {
    if (!other.read(s, row, from)) continue;
    // Cleared for each scan, so points the other ring did not have show NaN for the time before
    // the reload.
    std::fill(values.begin(), values.end(), std::numeric_limits<double>::quiet_NaN());
    std::fill(qualities.begin(), qualities.end(), int16_t{0});
    for (size_t k = 0; k < to.size(); ++k) {
      values[to[k]] = row.values[k];
      qualities[to[k]] = row.qualities[k];
    }
    write(s, row.timeMs, values.data(), qualities.data());
  }
  // Set even if the newest rows could not be copied, so the numbering goes on from the other ring.
  written_.store(last, std::memory_order_release);
}

// Entry k of out belongs to cols[k]. When the result is false, out may be partly overwritten and
// must not be used.
bool Ring::read(uint64_t scan, Row& out, const std::vector<int>& cols) const {
  if (scan == 0 || scan > lastScan()) return false;
  const size_t r = (scan - 1) % rows_;
  const uint64_t before = stamp_[r].load(std::memory_order_acquire);
  // One comparison covers both cases: an odd stamp means the row is being written, another even
  // one that it holds a different scan. With 4 rows, looking for scan 5 (stamp 10) after scan 9
  // finds 18.
  if (before != 2 * scan) return false;
  out.scan = scan;
  out.timeMs = time_[r].load(std::memory_order_acquire);
  const size_t n = cols.empty() ? cols_ : cols.size();
  out.values.resize(n);
  out.qualities.resize(n);
  const std::atomic<double>* v = &value_[r * cols_];
  const std::atomic<int16_t>* q = &quality_[r * cols_];
  for (size_t k = 0; k < n; ++k) {
    const size_t c = cols.empty() ? k : static_cast<size_t>(cols[k]);
    // A column outside the ring, negative ones included since the cast makes them huge, reads as
    // NaN with quality 0.
    out.values[k] = c < cols_ ? v[c].load(std::memory_order_acquire)
                              : std::numeric_limits<double>::quiet_NaN();
    out.qualities[k] = c < cols_ ? q[c].load(std::memory_order_acquire) : int16_t{0};
  }
  // A changed stamp means the writer came in during the copy. Relaxed is enough, because the
  // acquire loads above cannot move below this one.
  return stamp_[r].load(std::memory_order_relaxed) == before;
}

int64_t Ring::timeOf(uint64_t scan) const {
  if (scan == 0 || scan > lastScan()) return -1;
  const size_t r = (scan - 1) % rows_;
  const uint64_t before = stamp_[r].load(std::memory_order_acquire);
  if (before != 2 * scan) return -1;
  const int64_t t = time_[r].load(std::memory_order_acquire);
  return stamp_[r].load(std::memory_order_relaxed) == before ? t : -1;
}

// With 4 rows and last = 10 this is 8, although scan 7 may still be readable.
uint64_t Ring::firstScan() const {
  const uint64_t last = lastScan();
  if (last == 0) return 0;
  // The oldest row may be the one being overwritten: start one later.
  return last > rows_ - 1 ? last - (rows_ - 1) + 1 : 1;
}

// ---- inputs -------------------------------------------------------------------

bool InputQueue::push(const Input& in) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Refuses the newest input rather than dropping a waiting one, so inputs already accepted are
  // kept.
  if (pending_.size() >= capacity_) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  pending_.push_back(in);
  accepted_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void InputQueue::take(std::vector<Input>& out) {
  // Cleared before the lock is taken, to keep the locked part to a swap. The queue gets the
  // caller's emptied vector back, so its memory is used again. Inputs come out in the order they
  // were pushed.
  out.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  out.swap(pending_);
}

// ---- scan figures ---------------------------------------------------------------

namespace {

void raiseMax(std::atomic<double>& max, double v) {
  double seen = max.load(std::memory_order_relaxed);
  // A failed exchange loads the current maximum into seen, so the loop ends as soon as another
  // thread has stored a larger one.
  while (v > seen && !max.compare_exchange_weak(seen, v, std::memory_order_relaxed)) {
  }
}

void addTo(std::atomic<double>& sum, double v) {
  double seen = sum.load(std::memory_order_relaxed);
  while (!sum.compare_exchange_weak(seen, seen + v, std::memory_order_relaxed)) {
  }
}

}  // namespace

void ScanStats::addPeriod(double ms) {
  // A period of 16.75 ms falls into bucket 167. Anything beyond the range lands in the last
  // bucket, while the sum and the maximum below take the true value.
  const double b = std::clamp(ms / kBucketMs, 0.0, static_cast<double>(kBuckets - 1));
  buckets_[static_cast<size_t>(b)].fetch_add(1, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
  addTo(sum_, ms);
  raiseMax(max_, ms);
}

void ScanStats::addDuration(double ms) {
  durationCount_.fetch_add(1, std::memory_order_relaxed);
  addTo(durationSum_, ms);
  raiseMax(durationMax_, ms);
}

// The counters are read one after the other without a lock, so figures taken during a scan may
// differ by one sample.
ScanStats::Summary ScanStats::summary() const {
  Summary s;
  s.count = count_.load(std::memory_order_relaxed);
  s.overruns = overruns_.load(std::memory_order_relaxed);
  s.max = max_.load(std::memory_order_relaxed);
  s.durationMax = durationMax_.load(std::memory_order_relaxed);
  if (const uint64_t n = durationCount_.load(std::memory_order_relaxed); n > 0)
    s.durationMean = durationSum_.load(std::memory_order_relaxed) / static_cast<double>(n);
  // Without periods the mean and percentiles stay 0 and nothing is divided by zero; the duration
  // figures are already filled in.
  if (s.count == 0) return s;
  s.mean = sum_.load(std::memory_order_relaxed) / static_cast<double>(s.count);
  // Upper edge of the bucket that holds the rank.
  auto rank = [&](double fraction) {
    // Rounded up to a whole rank: of 10 periods, p50 is the 5th smallest and p99 the 10th.
    const uint64_t want = static_cast<uint64_t>(std::ceil(fraction * static_cast<double>(s.count)));
    uint64_t seen = 0;
    for (int b = 0; b < kBuckets; ++b) {
      seen += buckets_[b].load(std::memory_order_relaxed);
      // Bucket 167 reports 16.8 ms, but never more than the largest period seen, so a percentile
      // cannot exceed max.
      if (seen >= want) return std::min((b + 1) * kBucketMs, s.max);
    }
    return s.max;
  };
  s.p50 = rank(0.50);
  s.p99 = rank(0.99);
  return s;
}

size_t residentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  const int got = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  if (got != 2) return 0;
  // The second field of statm counts pages, hence the page size.
  return static_cast<size_t>(resident) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// ---- events -------------------------------------------------------------------

void EventHub::add(std::string name, std::string data) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++last_;
    std::string text = "id: " + std::to_string(last_) + "\nevent: " + name + "\ndata: ";
    // A data line ends at a newline: the JSON written here has none, but a
    // text that did would be split into data lines as the format says.
    for (char c : data) {
      if (c == '\n') text += "\ndata: ";
      else text += c;
    }
    // The blank line ends the event; without it the browser would go on collecting.
    text += "\n\n";
    events_.emplace_back(last_, std::move(text));
    while (events_.size() > keep_) events_.pop_front();
  }
  // Notified after the lock is released, so woken clients do not run straight into it.
  cv_.notify_all();
}

bool EventHub::next(uint64_t& id, std::string& out, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait_for(lock, timeout, [&] { return last_ > id || closed_.load(); });
  // Timeout and close look alike here: true with out untouched. The caller has to ask closed() to
  // tell them apart.
  if (last_ <= id) return true;
  // With events 45 to 300 kept, a client at 44 still gets them all, while one at 43 has missed 44
  // and must resynchronise.
  if (events_.empty() || events_.front().first > id + 1) {
    id = last_;
    out += "event: resync\ndata: {}\n\n";
    return false;
  }
  for (const auto& [n, text] : events_)
    if (n > id) out += text;
  id = last_;
  return true;
}

uint64_t EventHub::lastId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_;
}

void EventHub::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex although it is atomic: otherwise a waiter that had just checked the flag
    // but was not yet asleep would miss the notification.
    closed_.store(true);
  }
  cv_.notify_all();
}

}  // namespace tervin::serve
