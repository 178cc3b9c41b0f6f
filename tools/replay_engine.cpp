// The replay loop: header or first object into input columns, rows into
// blocks of scans for tervin_batch, results into whole output rows.
//
// Two blocks alternate: while the calling thread calculates one through the
// plant, a reading thread parses the next and formats the one before, so
// reading and writing text adds little to the calculation. The plant stays on
// the calling thread (and so do the allocations of its listing and console);
// the reading thread takes the interrupt signals, which cut its wait for
// input short.
#include "replay_engine.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "points.h"

namespace tervin::replay {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr double kGap = std::numeric_limits<double>::quiet_NaN();
// Finished rows are handed to the sink once this many bytes are waiting (and
// whenever the input is about to be read again).
constexpr size_t kFlushBytes = size_t{1} << 16;
constexpr auto kProgressEvery = std::chrono::milliseconds(250);
// A cell quoted in a message is cut to this many characters.
constexpr size_t kQuoteCells = 40;

// A value and its quality word: two commas, the longest shortest form of a
// double ("-2.2250738585072014e-308") and of a 16-bit word ("-32768").
constexpr size_t kMaxCell = 2 + kMaxNumber + 6;

bool allBlank(std::string_view t) {
  return t.find_first_not_of(" \t") == std::string_view::npos;
}

std::string shown(std::string_view cell) {
  std::string out = "'";
  out += cell.substr(0, kQuoteCells);
  if (cell.size() > kQuoteCells) out += "...";
  out += "'";
  return out;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

class Engine {
 public:
  Engine(tervin_plant* p, Source& in, Sink& out, const Settings& s)
      : p_(p), out_(out), s_(s), reader_(in), started_(Clock::now()) {
    // Before the reader may wait for more input, everything read so far is
    // calculated and written out (a history fed through a pipe shows its
    // results as it goes).
    if (in.mayWait()) {
      reader_.beforeRead = [this] {
        handOn(true);
        flush();
      };
    }
  }

  // Reads, parses and writes on a thread of its own while the calling thread
  // calculates; on one thread when no second one can be had.
  Summary replay();

  // The reading side: the whole input, block by block.
  Summary run();

 private:
  // What an input field or member feeds: the value or the quality word of
  // input column `column`.
  struct Role {
    int column = -1;
    bool quality = false;
  };
  struct Column {
    int point = 0;
    std::string name;  // the tag as the header writes it
  };

  // Faults. A row fault is reported and, under OnError::Skip, counted.
  void report(long long line, size_t column, const std::string& text, const char* severity = "error");
  bool rowFault(size_t column, const std::string& text);

  // Header of the input: the columns, by field (CSV) or member (JSON lines).
  bool addColumn(std::string_view name, size_t column, Role& role);
  bool readCsvHeader(std::string_view line);
  bool readJsonHeader(const json& row, std::string_view line);
  bool chooseOutputs();
  void writeHeader();

  // One input row into the next free row of the block; false when the row
  // is faulty (reported).
  bool csvRow(std::string_view line);
  bool jsonRow(const json& row, std::string_view line);
  double* rowValues() { return &filling().values[filling().rowIndex() * columns_.size()]; }
  int16_t* rowQualities() { return &filling().qualities[filling().rowIndex() * columns_.size()]; }
  void commitRow();

  // Rows waiting to be calculated, with room for their results.
  struct Block {
    int rows = 0;
    std::vector<double> values;
    std::vector<int16_t> qualities;
    std::vector<double> outValues;
    std::vector<int16_t> outQualities;
    std::vector<double> outUncertainties;  // with Settings::uncertainty
    std::string times;  // CSV: the time fields, one after the other
    std::vector<size_t> timeEnds;
    std::vector<json> jsonTimes;
    std::vector<long long> lines;
    int status = TERVIN_OK;
    int done = 0;
    size_t rowIndex() const { return static_cast<size_t>(rows); }
    void clear() {
      rows = 0;
      times.clear();
      timeEnds.clear();
    }
  };
  Block& filling() { return blocks_[filling_]; }
  void sizeBlocks();
  void calculate(Block& b);
  // Hands the block being filled on to be calculated, after collecting the
  // one before it; with drain, also waits for it and collects it.
  void handOn(bool drain);
  void collect(Block& b);
  void submit(Block& b);
  Block* awaitCalculated();
  void finish();
  // The calculating side: blocks as they are handed on, until finish().
  void serve();

  void formatRow(const Block& b, int r);
  void flush();
  void progress(bool force);
  void endProgress();
  bool stopRequested() const { return s_.stop != nullptr && s_.stop() != 0; }

  tervin_plant* p_;
  Sink& out_;
  const Settings& s_;
  LineReader reader_;
  Summary sum_;
  std::optional<End> ended_;  // set by a fault or stop noticed inside the block/flush path

  std::vector<Column> columns_;
  std::vector<int> inPoints_;
  std::vector<Role> csvRoles_;                          // by field; [0] is the time
  std::unordered_map<std::string, Role> jsonRoles_;     // by member name
  std::string timeHeader_;
  std::vector<Field> fields_;

  std::vector<int> outPoints_;
  std::vector<std::string> outTags_;
  ordered_json jsonOut_;
  std::vector<ordered_json*> jsonValue_, jsonQuality_, jsonUncertainty_;

  Block blocks_[2];
  int filling_ = 0;
  bool threaded_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  Block* job_ = nullptr;  // handed on, not yet collected
  bool jobDone_ = false, finished_ = false;
  std::string outBuf_;

  Clock::time_point started_, lastProgress_{};
  bool progressShown_ = false;
};

void Engine::report(long long line, size_t column, const std::string& text, const char* severity) {
  endProgress();
  if (column > 0) {
    std::fprintf(s_.messages, "%s:%lld:%zu: %s: %s\n", s_.inputName.c_str(), line, column, severity,
                 text.c_str());
  } else {
    std::fprintf(s_.messages, "%s:%lld: %s: %s\n", s_.inputName.c_str(), line, severity, text.c_str());
  }
  std::fflush(s_.messages);
}

bool Engine::rowFault(size_t column, const std::string& text) {
  report(reader_.lineNumber(), column, text);
  if (s_.onError == OnError::Skip) {
    ++sum_.skipped;
  } else {
    ended_ = End::BadInput;
  }
  return false;
}

bool Engine::addColumn(std::string_view name, size_t column, Role& role) {
  const long long line = reader_.lineNumber();
  std::string tag(name);
  role.quality = endsWith(name, kQualitySuffix);
  if (role.quality) tag.resize(tag.size() - std::string_view(kQualitySuffix).size());
  if (tag.empty()) {
    report(line, column, "a column without a tag");
    return false;
  }
  int point = 0;
  if (tervin_find(p_, tag.c_str(), &point) != TERVIN_OK) {
    report(line, column, "no point of the plant has the tag " + shown(tag));
    return false;
  }
  for (size_t c = 0; c < columns_.size(); ++c) {
    if (columns_[c].point != point) continue;
    role.column = static_cast<int>(c);
    return true;
  }
  role.column = static_cast<int>(columns_.size());
  columns_.push_back({point, tag});
  inPoints_.push_back(point);
  return true;
}

bool Engine::readCsvHeader(std::string_view line) {
  size_t faultColumn = 0;
  std::string why;
  if (!splitCsv(line, fields_, &faultColumn, &why)) {
    report(reader_.lineNumber(), faultColumn, why);
    return false;
  }
  timeHeader_ = std::string(fields_[0].raw);
  csvRoles_.assign(fields_.size(), Role{});
  {
    int point = 0;
    const std::string first = unquote(fields_[0]);
    if (!first.empty() && tervin_find(p_, first.c_str(), &point) == TERVIN_OK)
      report(reader_.lineNumber(), fields_[0].column,
             "the first column " + shown(first) +
                 " names a point, but it is read as the time of each row and passed through",
             "warning");
  }
  std::vector<size_t> valueField, qualityField;  // by column: the field, 0 for none
  for (size_t i = 1; i < fields_.size(); ++i) {
    const std::string name = unquote(fields_[i]);
    Role& role = csvRoles_[i];
    if (!addColumn(name, fields_[i].column, role)) return false;
    std::vector<size_t>& seen = role.quality ? qualityField : valueField;
    seen.resize(columns_.size(), 0);
    size_t& at = seen[static_cast<size_t>(role.column)];
    if (at != 0) {
      report(reader_.lineNumber(), fields_[i].column,
             "column " + shown(name) + " names the same point as column " +
                 shown(unquote(fields_[at])));
      return false;
    }
    at = i;
  }
  valueField.resize(columns_.size(), 0);
  qualityField.resize(columns_.size(), 0);
  for (size_t c = 0; c < columns_.size(); ++c) {
    if (valueField[c] != 0) continue;
    report(reader_.lineNumber(), fields_[qualityField[c]].column,
           "quality column " + shown(unquote(fields_[qualityField[c]])) +
               " has no value column " + shown(columns_[c].name));
    return false;
  }
  return true;
}

// Position of a member's name in its line, for messages; 1 when not found.
size_t memberColumn(std::string_view line, const std::string& name) {
  const std::string key = json(name).dump();
  const size_t at = line.find(key);
  return at == std::string_view::npos ? 1 : at + 1;
}

bool Engine::readJsonHeader(const json& row, std::string_view line) {
  std::vector<std::string> valueMember, qualityMember;  // by column
  for (const auto& [name, value] : row.items()) {
    if (name == "time") continue;
    Role role;
    if (!addColumn(name, memberColumn(line, name), role)) return false;
    std::vector<std::string>& seen = role.quality ? qualityMember : valueMember;
    seen.resize(columns_.size());
    std::string& at = seen[static_cast<size_t>(role.column)];
    if (!at.empty()) {
      report(reader_.lineNumber(), memberColumn(line, name),
             "member " + shown(name) + " names the same point as member " + shown(at));
      return false;
    }
    at = name;
    jsonRoles_.emplace(name, role);
  }
  valueMember.resize(columns_.size());
  qualityMember.resize(columns_.size());
  for (size_t c = 0; c < columns_.size(); ++c) {
    if (!valueMember[c].empty()) continue;
    report(reader_.lineNumber(), memberColumn(line, qualityMember[c]),
           "quality member " + shown(qualityMember[c]) + " has no value member " +
               shown(columns_[c].name));
    return false;
  }
  return true;
}

bool Engine::chooseOutputs() {
  if (!s_.show.empty()) {
    outPoints_ = s_.show;
  } else {
    if (!cli::writtenPoints(p_, outPoints_)) {
      std::fprintf(s_.messages, "%s: error: the points the formulas write: %s\n",
                   s_.inputName.c_str(), tervin_last_error(p_));
      return false;
    }
  }
  for (int point : outPoints_) outTags_.push_back(cli::tagOf(p_, point));
  if (s_.format == Format::Jsonl) {
    jsonOut_ = ordered_json::object();
    jsonOut_["time"] = nullptr;
    for (const std::string& tag : outTags_) {
      if (tag == "time" || jsonOut_.contains(tag)) {
        std::fprintf(s_.messages, "%s: error: the point %s cannot be a member of a result row "
                     "(its name is taken)\n", s_.inputName.c_str(), shown(tag).c_str());
        return false;
      }
      jsonOut_[tag] = 0.0;
      jsonOut_[tag + kQualitySuffix] = 0;
      if (s_.uncertainty) jsonOut_[tag + kUncertaintySuffix] = 0.0;
    }
    // Members are found once; a row only assigns through these pointers.
    for (const std::string& tag : outTags_) {
      jsonValue_.push_back(&jsonOut_[tag]);
      jsonQuality_.push_back(&jsonOut_[tag + kQualitySuffix]);
      if (s_.uncertainty) jsonUncertainty_.push_back(&jsonOut_[tag + kUncertaintySuffix]);
    }
  }
  return true;
}

void Engine::writeHeader() {
  if (s_.format != Format::Csv) return;
  outBuf_ += timeHeader_;
  for (const std::string& tag : outTags_) {
    outBuf_ += ',';
    outBuf_ += csvField(tag);
    outBuf_ += ',';
    outBuf_ += csvField(tag + kQualitySuffix);
    if (s_.uncertainty) {
      outBuf_ += ',';
      outBuf_ += csvField(tag + kUncertaintySuffix);
    }
  }
  outBuf_ += '\n';
}

void Engine::commitRow() {
  Block& b = filling();
  b.lines[b.rowIndex()] = reader_.lineNumber();
  ++b.rows;
  if (b.rows == static_cast<int>(b.lines.size())) handOn(false);
}

bool Engine::csvRow(std::string_view line) {
  size_t faultColumn = 0;
  std::string why;
  if (!splitCsv(line, fields_, &faultColumn, &why)) return rowFault(faultColumn, why);
  const size_t want = csvRoles_.size();
  if (fields_.size() != want) {
    const size_t at = fields_.size() < want ? line.size() + 1 : fields_[want].column;
    return rowFault(at, "the row has " + std::to_string(fields_.size()) + " fields, the header " +
                            std::to_string(want));
  }
  double* v = rowValues();
  int16_t* q = rowQualities();
  for (size_t c = 0; c < columns_.size(); ++c) q[c] = 0;
  for (size_t i = 1; i < want; ++i) {
    const Field& f = fields_[i];
    const Role r = csvRoles_[i];
    const std::string& tag = columns_[static_cast<size_t>(r.column)].name;
    if (allBlank(f.content)) {
      if (!r.quality) v[r.column] = kGap;
      continue;
    }
    const std::string_view fault =
        r.quality ? parseQuality(f.content, q[r.column]) : parseValue(f.content, v[r.column]);
    if (!fault.empty())
      return rowFault(f.column, (r.quality ? tag + kQualitySuffix : tag) + ": " + shown(f.content) +
                                    " " + std::string(fault));
  }
  filling().times += fields_[0].raw;
  filling().timeEnds.push_back(filling().times.size());
  commitRow();
  return true;
}

bool Engine::jsonRow(const json& row, std::string_view line) {
  double* v = rowValues();
  int16_t* q = rowQualities();
  for (size_t c = 0; c < columns_.size(); ++c) {
    v[c] = kGap;
    q[c] = 0;
  }
  const auto time = row.find("time");
  if (time == row.end()) return rowFault(1, "the row has no member \"time\"");
  for (const auto& [name, value] : row.items()) {
    if (name == "time") continue;
    const auto role = jsonRoles_.find(name);
    if (role == jsonRoles_.end())
      return rowFault(memberColumn(line, name),
                      "member " + shown(name) + " is not one of the first row's members");
    const Role r = role->second;
    if (value.is_null()) continue;
    if (r.quality) {
      const bool integral = value.is_number_integer();
      if (!integral || value.get<long long>() < INT16_MIN || value.get<long long>() > INT16_MAX ||
          (value.is_number_unsigned() && value.get<unsigned long long>() > INT16_MAX))
        return rowFault(memberColumn(line, name),
                        shown(name) + " " + value.dump() +
                            (integral ? " is outside the quality words -32768..32767"
                                      : " is not an integer quality word"));
      q[r.column] = static_cast<int16_t>(value.get<long long>());
    } else {
      if (!value.is_number())
        return rowFault(memberColumn(line, name), shown(name) + " " + value.dump(-1).substr(0, kQuoteCells) +
                                                      " is not a number");
      v[r.column] = value.get<double>();
    }
  }
  filling().jsonTimes[filling().rowIndex()] = *time;
  commitRow();
  return true;
}

void Engine::calculate(Block& b) {
  // An empty list is passed as a pointer all the same: a null one would mean
  // every task.
  static const int none = 0;
  b.done = 0;
  if (s_.uncertainty) {
    b.status = tervin_batch_uncertainty(
        p_, b.rows, inPoints_.empty() ? &none : inPoints_.data(), static_cast<int>(inPoints_.size()),
        b.values.data(), b.qualities.data(), s_.gaps, s_.tasks.empty() ? &none : s_.tasks.data(),
        static_cast<int>(s_.tasks.size()), outPoints_.empty() ? &none : outPoints_.data(),
        static_cast<int>(outPoints_.size()), b.outValues.data(), b.outQualities.data(),
        b.outUncertainties.data(), &b.done);
    return;
  }
  b.status = tervin_batch(
      p_, b.rows, inPoints_.empty() ? &none : inPoints_.data(), static_cast<int>(inPoints_.size()),
      b.values.data(), b.qualities.data(), s_.gaps, s_.tasks.empty() ? &none : s_.tasks.data(),
      static_cast<int>(s_.tasks.size()), outPoints_.empty() ? &none : outPoints_.data(),
      static_cast<int>(outPoints_.size()), b.outValues.data(), b.outQualities.data(), &b.done);
}

void Engine::collect(Block& b) {
  const int done = std::clamp(b.done, 0, b.rows);
  for (int r = 0; r < done; ++r) formatRow(b, r);
  sum_.rows += done;
  if (b.status != TERVIN_OK && b.rows > 0) {
    if (b.status == TERVIN_INTERRUPTED && stopRequested()) {
      ended_ = End::Interrupted;
    } else {
      const long long line = b.lines[static_cast<size_t>(std::min(done, b.rows - 1))];
      report(line, 0, std::string("calculating the row: ") + tervin_status_text(b.status) + ": " +
                          tervin_last_error(p_));
      ended_ = End::CalculationFailed;
    }
  }
  b.clear();
  if (outBuf_.size() >= kFlushBytes) flush();
  progress(false);
}

void Engine::handOn(bool drain) {
  // The next block is handed on before the one just calculated is formatted,
  // so that the calculation is never kept waiting for text.
  Block* previous = awaitCalculated();
  Block& b = filling();
  if (b.rows > 0) {
    // Rows read before a fault in the input or a failed read are still
    // calculated and written; after a failed calculation, an interrupt or a
    // failed write they are dropped.
    const bool failed = previous != nullptr && previous->status != TERVIN_OK;
    if (failed || (ended_ && *ended_ != End::BadInput && *ended_ != End::ReadFailed)) {
      b.clear();
    } else {
      submit(b);
      filling_ ^= 1;
    }
  }
  if (previous != nullptr) collect(*previous);
  if (drain) {
    if (Block* last = awaitCalculated()) collect(*last);
  }
}

void Engine::submit(Block& b) {
  std::lock_guard<std::mutex> lock(mutex_);
  job_ = &b;
  jobDone_ = false;
  if (!threaded_) {
    calculate(b);
    jobDone_ = true;
    return;
  }
  changed_.notify_all();
}

Engine::Block* Engine::awaitCalculated() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (job_ == nullptr) return nullptr;
  changed_.wait(lock, [this] { return jobDone_; });
  Block* b = job_;
  job_ = nullptr;
  return b;
}

void Engine::finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
  }
  changed_.notify_all();
}

void Engine::serve() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return finished_ || (job_ != nullptr && !jobDone_); });
    if (job_ == nullptr || jobDone_) return;
    Block* b = job_;
    lock.unlock();
    calculate(*b);
    lock.lock();
    jobDone_ = true;
    changed_.notify_all();
  }
}

Summary Engine::replay() {
  std::thread reading;
  threaded_ = true;
  try {
    reading = std::thread([this] {
      run();
      finish();
    });
  } catch (const std::system_error&) {
    threaded_ = false;
  }
  if (!threaded_) return run();
  // Interrupt signals go to the reading thread, which was started with them
  // unblocked.
  sigset_t signals, previous;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, &previous);
  serve();
  reading.join();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return sum_;
}

void Engine::sizeBlocks() {
  const size_t rows = static_cast<size_t>(std::max(1, s_.blockRows));
  const size_t n = std::max<size_t>(1, columns_.size());
  const size_t m = std::max<size_t>(1, outPoints_.size());
  for (Block& b : blocks_) {
    b.values.assign(rows * n, 0.0);
    b.qualities.assign(rows * n, 0);
    b.outValues.assign(rows * m, 0.0);
    b.outQualities.assign(rows * m, 0);
    if (s_.uncertainty) b.outUncertainties.assign(rows * m, 0.0);
    b.jsonTimes.assign(rows, json());
    b.lines.assign(rows, 0);
    b.clear();
  }
}

void Engine::formatRow(const Block& b, int r) {
  const size_t n = outPoints_.size();
  const size_t row = static_cast<size_t>(r);
  const double* v = &b.outValues[row * n];
  const int16_t* q = &b.outQualities[row * n];
  const double* u = s_.uncertainty ? &b.outUncertainties[row * n] : nullptr;
  if (s_.format == Format::Csv) {
    const size_t from = r == 0 ? 0 : b.timeEnds[row - 1];
    outBuf_.append(b.times, from, b.timeEnds[row] - from);
    // The numbers are written in place: room for the longest, then cut back.
    const size_t start = outBuf_.size();
    outBuf_.resize(start + n * (u != nullptr ? 2 : 1) * kMaxCell + 1);
    char* at = outBuf_.data() + start;
    for (size_t k = 0; k < n; ++k) {
      *at++ = ',';
      at = writeNumber(at, v[k]);
      *at++ = ',';
      at = writeInteger(at, q[k]);
      if (u != nullptr) {
        *at++ = ',';
        at = writeNumber(at, u[k]);
      }
    }
    *at++ = '\n';
    outBuf_.resize(static_cast<size_t>(at - outBuf_.data()));
    return;
  }
  jsonOut_["time"] = b.jsonTimes[row];
  for (size_t k = 0; k < n; ++k) {
    *jsonValue_[k] = v[k];
    *jsonQuality_[k] = q[k];
    if (u != nullptr) *jsonUncertainty_[k] = u[k];
  }
  // Texts of a plant may be any bytes; what is not UTF-8 is replaced.
  outBuf_ += jsonOut_.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  outBuf_ += '\n';
}

void Engine::flush() {
  if (outBuf_.empty() || ended_ == End::WriteFailed) return;
  if (!out_.write(outBuf_.data(), outBuf_.size())) {
    endProgress();
    std::fprintf(s_.messages, "error: writing the results: %s\n", out_.error().c_str());
    ended_ = End::WriteFailed;
  }
  outBuf_.clear();
}

void Engine::progress(bool force) {
  if (!s_.progress) return;
  const auto now = Clock::now();
  if (!force && now - lastProgress_ < kProgressEvery) return;
  lastProgress_ = now;
  const double elapsed = std::chrono::duration<double>(now - started_).count();
  const double rate = elapsed > 0 ? static_cast<double>(sum_.rows) / elapsed : 0.0;
  std::fprintf(s_.messages, "\rreplay: %lld rows, %.0f rows/s", sum_.rows, rate);
  if (s_.inputSize > 0) {
    const double done = std::min(1.0, static_cast<double>(reader_.consumed()) /
                                          static_cast<double>(s_.inputSize));
    std::fprintf(s_.messages, ", %.1f%%", 100.0 * done);
    if (done > 0) {
      const long left = std::lround(elapsed * (1.0 - done) / done);
      std::fprintf(s_.messages, ", %ld:%02ld left", left / 60, left % 60);
    }
  }
  if (sum_.skipped > 0) std::fprintf(s_.messages, ", %lld skipped", sum_.skipped);
  std::fputs("\x1b[K", s_.messages);
  std::fflush(s_.messages);
  progressShown_ = true;
}

void Engine::endProgress() {
  if (!progressShown_) return;
  std::fputs("\r\x1b[K", s_.messages);
  progressShown_ = false;
}

Summary Engine::run() {
  bool header = false;
  std::string_view line;
  for (;;) {
    if (stopRequested()) {
      ended_ = End::Interrupted;
      break;
    }
    const LineReader::Status st = reader_.next(line);
    if (ended_) break;
    if (stopRequested()) {  // a read cut short by the signal is no failure
      ended_ = End::Interrupted;
      break;
    }
    if (st == LineReader::Status::End) break;
    if (st == LineReader::Status::ReadFailed) {
      endProgress();
      std::fprintf(s_.messages, "%s: error: reading the input: %s\n", s_.inputName.c_str(),
                   reader_.error().c_str());
      ended_ = End::ReadFailed;
      break;
    }
    if (st == LineReader::Status::TooLong) {
      report(reader_.lineNumber(), 1, "the line is longer than 1 MiB");
      if (!header) {
        ended_ = End::BadInput;
        break;
      }
      if (s_.onError == OnError::Skip) {
        ++sum_.skipped;
        continue;
      }
      ended_ = End::BadInput;
      break;
    }
    if (reader_.lineNumber() == 1 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
    if (allBlank(line)) continue;

    std::optional<json> object;
    if (s_.format == Format::Jsonl) {
      try {
        object = json::parse(line);
      } catch (const json::parse_error& e) {
        const size_t at = std::clamp<size_t>(e.byte, 1, line.size() + 1);
        if (!header) {
          report(reader_.lineNumber(), at, "the first row is not a JSON object");
          ended_ = End::BadInput;
          break;
        }
        rowFault(at, "not a JSON object");
        if (ended_) break;
        continue;
      }
      if (!object->is_object()) {
        if (!header) {
          report(reader_.lineNumber(), 1, "the first row is not a JSON object");
          ended_ = End::BadInput;
          break;
        }
        rowFault(1, "the line is JSON but not an object");
        if (ended_) break;
        continue;
      }
    }

    if (!header) {
      const bool ok = s_.format == Format::Csv ? readCsvHeader(line) : readJsonHeader(*object, line);
      if (!ok || !chooseOutputs()) {
        ended_ = End::BadInput;
        break;
      }
      header = true;
      sizeBlocks();
      writeHeader();
      if (s_.format == Format::Csv) continue;
    }
    if (s_.format == Format::Csv) {
      csvRow(line);
    } else {
      jsonRow(*object, line);
    }
    if (ended_) break;
  }
  if (!header && !ended_) {
    report(reader_.lineNumber() + 1, 1, s_.format == Format::Csv ? "the input has no header line"
                                                                  : "the input has no row");
    ended_ = End::BadInput;
  }
  handOn(true);
  if (stopRequested() && (!ended_ || ended_ == End::Done)) ended_ = End::Interrupted;
  flush();
  progress(true);
  endProgress();
  sum_.end = ended_.value_or(End::Done);
  return sum_;
}

}  // namespace

Summary replayHistory(tervin_plant* p, Source& in, Sink& out, const Settings& settings) {
  Engine engine(p, in, out, settings);
  return engine.replay();
}

}  // namespace tervin::replay
