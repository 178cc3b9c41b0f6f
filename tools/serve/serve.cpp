// The serve subcommand: a plant calculated as a service. The scan loop (the
// main thread) owns the plant: it reloads handed-over images, applies the
// inputs that HTTP and MQTT queued, calculates the tasks every --interval
// seconds and writes each scan's row into the history ring. A publisher
// thread turns new rows into events and MQTT messages; the HTTP server and
// the MQTT link run on threads of their own. Nothing the scan loop does waits
// on a client or the network.
#include <mosquitto.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "../commands.h"
#include "../common.h"
#include "../points.h"
#include "http.h"
#include "mqtt.h"
#include "service.h"

namespace tervin::cli {

namespace {

using serve::Layout;
using serve::Options;
using serve::Ring;
using serve::Row;
using serve::Service;
using json = nlohmann::ordered_json;

// Highest point number. Points count from 1 to this value inclusive, which is why arrays indexed
// by point number hold one element more.
constexpr int kPoints = 5000;

// Seconds with an optional unit: 90, 90s, 15m, 2h.
std::optional<double> parseDuration(const std::string& text) {
  // Must come first: text.back() below is undefined on an empty string.
  if (text.empty()) return std::nullopt;
  double scale = 1;
  // A view into text, so dropping the unit shortens the number without copying or changing the
  // argument.
  std::string_view number = text;
  switch (text.back()) {
    case 's': scale = 1; number.remove_suffix(1); break;
    case 'm': scale = 60; number.remove_suffix(1); break;
    case 'h': scale = 3600; number.remove_suffix(1); break;
    default: break;
  }
  double v = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  // The whole remainder has to be a number: "m" alone leaves nothing to parse and "9x0" stops
  // early, so both are refused. from_chars also accepts inf and nan, which the finiteness test
  // turns away. Zero passes here; a caller that needs more than zero tests for it.
  if (number.empty() || ec != std::errc() || end != number.data() + number.size() || !std::isfinite(v) || v < 0)
    return std::nullopt;
  // For example "90m" gives 90 * 60 = 5400 seconds, and "90" stays 90.
  return v * scale;
}

std::string describeSeconds(double s) {
  char buf[64];
  if (s >= 3600) std::snprintf(buf, sizeof buf, "%.0f h %.0f min", std::floor(s / 3600), std::fmod(s, 3600) / 60);
  else if (s >= 60) std::snprintf(buf, sizeof buf, "%.0f min %.0f s", std::floor(s / 60), std::fmod(s, 60));
  else std::snprintf(buf, sizeof buf, "%.3g s", s);
  return buf;
}

// Decimal megabytes of 1e6 bytes, the same unit in which --history-memory is turned into a budget,
// so the two figures can be compared.
std::string megabytes(size_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return buf;
}

// The points of the plant's compiled image, as the service shows them.
std::shared_ptr<const Layout> makeLayout(const tervin_plant* p, uint64_t image) {
  auto layout = std::make_shared<Layout>();
  layout->image = image;
  layout->loadedMs = serve::nowMs();
  std::vector<int> written;
  writtenPoints(p, written);
  // A flag for each point number, with element 0 unused, so that the loop over the shown points
  // needs no search in the written list.
  std::vector<char> isWritten(kPoints + 1, 0);
  for (int w : written)
    if (w >= 1 && w <= kPoints) isWritten[static_cast<size_t>(w)] = 1;
  for (int point : interestingPoints(p)) {
    const cli::Row r = makeRow(p, point);
    serve::PointInfo info;
    info.point = point;
    info.tag = r.tag;
    info.text = r.text;
    info.unit = serve::unitOfText(r.text);
    info.written = isWritten[static_cast<size_t>(point)] != 0;
    // The column number is the size before the push, so it equals the index the entry is about to
    // get. The tag also has to be used here, before info is moved from.
    layout->column.emplace(info.tag, static_cast<int>(layout->points.size()));
    layout->points.push_back(std::move(info));
  }
  // Beyond the columns shown, each point with a tag is recorded with its number, so a tag can be
  // resolved even when its point has no column in the ring.
  for (int point = 1; point <= kPoints; ++point) {
    const std::string tag = tagOf(p, point);
    if (!tag.empty()) layout->plantPoint.emplace(tag, point);
  }
  return layout;
}

// Builds one object for each diagnostic the plant reports. Pointers tested for null become empty
// strings, so those keys are present in each record, while the hint appears just when there is
// one.
json diagnosticsJson(const tervin_plant* p) {
  json list = json::array();
  forEachDiagnostic(p, false, [&](int, const tervin_diagnostic& d) {
    // The severity is clamped to 0 to 2 before it indexes this table, so a value of 3 would read
    // as "error" and -1 as "note" instead of reaching outside it.
    static constexpr const char* kSeverity[] = {"note", "warning", "error"};
    // The file as the source list names it: a client of the service sees
    // the plant, not the directory serve was started in.
    json j = {{"file", d.file != nullptr ? d.file : ""},
              {"line", d.line},
              {"column", d.column},
              {"end_column", d.end_column},
              {"severity", kSeverity[std::clamp(d.severity, 0, 2)]},
              {"code", d.code != nullptr ? d.code : ""},
              {"message", d.message},
              {"text", d.text != nullptr ? d.text : ""}};
    if (d.hint != nullptr && d.hint[0] != '\0') j["hint"] = d.hint;
    list.push_back(std::move(j));
    return true;
  });
  return list;
}

// Serialises once, on the calling thread, and swaps the finished text in, so a reader gets either
// the old list or the new one and does no formatting under a lock.
void storeDiagnostics(Service& service, const json& compile, int64_t whenMs) {
  auto d = std::make_shared<serve::CompileDiagnostics>();
  d->timeMs = whenMs;
  // Source text can hold bytes that are not valid UTF-8. With the default handler dump would throw
  // on them; replace writes the replacement character instead.
  d->list = compile.dump(-1, ' ', false, json::error_handler_t::replace);
  service.diagnostics.store(std::move(d));
}

// The JSON library keeps keys in insertion order here, so the order of these statements is the
// order a client sees, with the optional hint straight after the text.
json runRecordJson(const serve::RunRecord& r) {
  json j = {{"file", r.file},
            {"line", r.line},
            {"column", r.column},
            {"severity", r.severity == TERVIN_ERROR ? "error" : "warning"},
            {"code", r.code},
            {"text", r.text}};
  if (!r.hint.empty()) j["hint"] = r.hint;
  j["task"] = r.task;
  j["instruction"] = r.instruction;
  j["symbol"] = r.symbol;
  j["count"] = r.count;
  j["first_scan"] = r.firstScan;
  j["last_scan"] = r.lastScan;
  j["first_time"] = r.firstMs;
  j["last_time"] = r.lastMs;
  return j;
}

// Follows the plant's run-time diagnostics for the scan loop. After a scan in
// which nothing was recorded it costs one call; otherwise it copies the
// summary rows (one per failing statement, so bounded by the plant however
// long the service runs), takes the text and hint of each new row from its
// first occurrence, clears the occurrences and hands a copy over.
class RuntimeFollower {
 public:
  // Runs on the scan loop's thread after the calculation and before the scan is announced. Records
  // are matched to summary rows by index, so record k stays tied to row k from one scan to the
  // next.
  void afterScan(tervin_plant* p, Service& service, int64_t timeMs) {
    // Dropped occurrences count too: a scan may have failures of which no single occurrence was
    // kept, and the summary still has to be read then.
    if (tervin_runtime_count(p) == 0 && tervin_runtime_dropped(p) == 0) return;
    const int n = tervin_runtime_summary_count(p);
    // Remembers where the new records will begin, since the loop below may lengthen the vector.
    const size_t known = records_.size();
    bool changed = false;
    for (int i = 0; i < n; ++i) {
      tervin_runtime_summary row{};
      if (tervin_runtime_summary_get(p, i, &row) != TERVIN_OK) continue;
      const size_t k = static_cast<size_t>(i);
      // First sight of this row: the fields that identify the statement are copied once. The count
      // stays 0, so the comparison below sees a difference and the record is marked as changed.
      if (k >= records_.size()) {
        records_.resize(k + 1);
        serve::RunRecord& r = records_[k];
        r.code = row.code;
        r.file = row.file;
        r.symbol = row.symbol;
        r.severity = row.severity;
        r.task = row.task;
        r.instruction = row.instruction;
        r.line = row.line;
        r.column = row.column;
        r.firstScan = row.first_scan;
        r.firstMs = timeMs;
      }
      serve::RunRecord& r = records_[k];
      // An unchanged count means this statement did not fail again, so its last scan and last time
      // must stay as they are.
      if (r.count == row.count) continue;
      changed = true;
      r.count = row.count;
      r.lastScan = row.last_scan;
      r.lastMs = timeMs;
    }
    // Has to run before the clear below, because the texts are taken from the occurrences that the
    // clear removes.
    if (records_.size() > known) describeNew(p, known);
    // Done even when no count changed, so that the quick test at the top can succeed again after
    // the next scan without failures.
    tervin_runtime_clear(p);
    if (!changed) return;
    // Readers get a copy of their own, never records_ itself, because this thread goes on changing
    // records_ in later scans. The version rises with each copy, which is how the publisher
    // recognises a new one.
    auto copy = std::make_shared<serve::RunDiagnostics>();
    copy->version = ++version_;
    copy->records = records_;
    for (const serve::RunRecord& r : records_) copy->occurrences += r.count;
    service.runtime.store(std::move(copy));
  }

 private:
  // The text and hint of the rows from `from` on, from the first of their
  // occurrences still kept; else the row's text as the plant words it.
  void describeNew(tervin_plant* p, size_t from) {
    // Counts the records still without text, so the search through the occurrences ends as soon as
    // each new record has one.
    size_t missing = records_.size() - from;
    const int kept = tervin_runtime_count(p);
    for (int i = 0; i < kept && missing > 0; ++i) {
      tervin_runtime_diagnostic d{};
      if (tervin_runtime_get(p, i, &d) != TERVIN_OK) continue;
      for (size_t k = from; k < records_.size(); ++k) {
        serve::RunRecord& r = records_[k];
        // Task, instruction and code together identify the statement. A record that already has
        // text is passed over, so the earliest matching occurrence supplies the text and hint.
        if (!r.text.empty() || r.task != d.task || r.instruction != d.instruction || r.code != d.code) continue;
        r.text = d.text;
        r.hint = d.hint;
        --missing;
        break;
      }
    }
    // Second pass for records whose occurrences were not kept: the summary's wording is used, and
    // failing that the bare code, so the text is left empty only if the code is empty too.
    for (size_t k = from; k < records_.size(); ++k) {
      if (!records_[k].text.empty()) continue;
      std::vector<char> buf(1024);
      if (tervin_runtime_summary_text(p, static_cast<int>(k), buf.data(), static_cast<int>(buf.size())) != TERVIN_OK)
        buf.assign(1, '\0');
      records_[k].text = buf.data();
      if (records_[k].text.empty()) records_[k].text = records_[k].code;
    }
  }

  // Indexed like the plant's summary rows; entries are added and updated but never removed.
  std::vector<serve::RunRecord> records_;
  uint64_t version_ = 0;
};

// After a reload the diagnostics are those of the sources now on disk: a
// check compile of its own plant instance, off the scan loop, finds them.
class DiagnosticsWorker {
 public:
  // The thread starts inside the initialiser list. Members are initialised in declaration order,
  // so thread_ must stay the last one: run() uses the mutex, the condition variable and both flags
  // at once.
  explicit DiagnosticsWorker(Service& s) : service_(s), thread_([this] { run(); }) {}
  // Joining waits for a check compile already under way; a request that has not been started is
  // dropped.
  ~DiagnosticsWorker() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  // Called by the scan loop, so it does no more than set a flag. Several requests during one check
  // merge into a single further check, which reads the newest sources anyway.
  void request() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      wanted_ = true;
    }
    cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return wanted_ || done_; });
      if (done_) return;
      // Cleared before the compile, not after it, so that a request arriving during the compile is
      // kept and leads to another round.
      wanted_ = false;
      // The compile runs without the lock; otherwise request() would hold up the scan loop for as
      // long as the check takes.
      lock.unlock();
      tervin_plant* p = nullptr;
      // If the plant cannot be opened, the diagnostics stored earlier stay in place and no event
      // is sent.
      if (tervin_open(service_.options.dir.c_str(), &p) == TERVIN_OK) {
        tervin_set_console(p, -1);
        // The return value is not needed: a compile that finds errors is an expected outcome, and
        // its diagnostics are what gets stored.
        tervin_compile_mode(p, TERVIN_COMPILE_CHECK);
        storeDiagnostics(service_, diagnosticsJson(p), serve::nowMs());
        tervin_close(p);
        // Sent after the store, so a client that fetches the list on this event finds the new one.
        // The event itself carries no data.
        service_.events.add("diagnostics", "{}");
      }
      lock.lock();
    }
  }
  Service& service_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool wanted_ = false, done_ = false;
  std::thread thread_;
};

// Turns each new row into an event of the stream and an offer to the MQTT
// link. It reads the ring like any client; when it falls behind it takes the
// newest row, with the changes since the row it handled last.
class Publisher {
 public:
  explicit Publisher(Service& s) : service_(s), thread_([this] { run(); }) {}
  ~Publisher() {
    {
      // The flag is set under the mutex of the wait. Without it the publisher could test the
      // condition, miss the flag and the notification, and sleep until its timeout.
      std::lock_guard<std::mutex> lock(service_.scanMutex);
      service_.stopping.store(true);
    }
    service_.scanCv.notify_all();
    thread_.join();
  }

 private:
  void run() {
    uint64_t seen = 0;
    std::shared_ptr<const Layout> layout;
    Row prev, row;
    for (;;) {
      uint64_t scan = 0;
      {
        std::unique_lock<std::mutex> lock(service_.scanMutex);
        // The predicate guards against spurious wake-ups. The timeout bounds each wait to a
        // quarter of a second; when it expires without a new scan, the test after the lock goes
        // back to waiting.
        service_.scanCv.wait_for(lock, std::chrono::milliseconds(250), [&] {
          return service_.stopping.load() || service_.scanned.load() > seen;
        });
        if (service_.stopping.load()) return;
        // Takes the newest number rather than seen + 1: if scan 7 was handled last and scan 10 is
        // complete, 8 and 9 are skipped and the changes are those between 7 and 10.
        scan = service_.scanned.load();
      }
      if (scan <= seen) continue;
      // Comes before the ring is read, so new run-time diagnostics go out even when the row cannot
      // be read.
      publishRuntime();
      const auto ring = service_.currentRing();
      // seen is left as it was, so the next turn tries again with whatever scan is newest by then.
      if (!ring->read(scan, row)) continue;
      const auto& now = ring->layoutPtr();
      std::vector<int> changed;
      // Comparing pointers is enough, because each reload makes a new layout and the one held in
      // layout cannot be freed and its address reused meanwhile.
      const bool reloaded = now != layout;
      if (reloaded) {
        // The very first row has no earlier layout; it is sent in full but is not reported as a
        // reload.
        if (layout) {
          service_.events.add("reload", json{{"image", now->image},
                                             {"time", now->loadedMs},
                                             {"points", now->points.size()}}
                                            .dump());
        }
        // After a reload a column may stand for another point and prev may have another length, so
        // nothing is compared and each column counts as changed.
        for (size_t c = 0; c < row.values.size(); ++c) changed.push_back(static_cast<int>(c));
        layout = now;
      } else {
        for (size_t c = 0; c < row.values.size(); ++c) {
          // Compares the bits, not the numbers: a NaN that stays the same would differ from itself
          // under == and be sent after every scan.
          const bool same = std::memcmp(&row.values[c], &prev.values[c], sizeof(double)) == 0 &&
                            row.qualities[c] == prev.qualities[c];
          if (!same) changed.push_back(static_cast<int>(c));
        }
      }
      json values = json::object();
      for (int c : changed) {
        // JSON has no NaN or infinity, so such a value goes out as null, with its quality still
        // beside it.
        const double v = row.values[static_cast<size_t>(c)];
        values[layout->points[static_cast<size_t>(c)].tag] =
            json::array({std::isfinite(v) ? json(v) : json(nullptr), row.qualities[static_cast<size_t>(c)]});
      }
      // Sent even when nothing changed, with an empty values object, so clients still learn the
      // scan number and time.
      service_.events.add("scan", json{{"scan", scan}, {"time", row.timeMs}, {"image", layout->image},
                                       {"values", std::move(values)}}
                                      .dump(-1, ' ', false, json::error_handler_t::replace));
      // The pointer is set before this thread starts and cleared after it is joined, which is why
      // it can be read here without a lock.
      if (service_.mqtt != nullptr) service_.mqtt->offer(layout, row, changed);
      prev = row;
      seen = scan;
    }
  }
  // A new copy of the run-time diagnostics: the JSON of GET /api/diagnostics
  // renewed, and an event with the records that are new or counted again.
  void publishRuntime() {
    const auto run = service_.runtime.load();
    // The first copy has version 1, so the initial 0 matches none. If several copies were stored
    // since the last look, only the newest is handled, and the counts below still reveal each
    // record that moved.
    if (!run || run->version == runtimeVersion_) return;
    runtimeVersion_ = run->version;
    json all = json::array(), changed = json::array();
    for (size_t k = 0; k < run->records.size(); ++k) {
      const serve::RunRecord& r = run->records[k];
      json j = runRecordJson(r);
      // With earlier counts 3, 1 and present counts 3, 2, 1, the second record was counted again
      // and the third is new, so both go into the event while the full list holds all three.
      if (k >= runtimeCounts_.size() || runtimeCounts_[k] != r.count) changed.push_back(j);
      all.push_back(std::move(j));
    }
    runtimeCounts_.resize(run->records.size());
    for (size_t k = 0; k < run->records.size(); ++k) runtimeCounts_[k] = run->records[k].count;
    // Stored before the event is added, so a client that reacts by fetching the list does not get
    // the previous one.
    service_.runtimeJson.store(
        std::make_shared<const std::string>(all.dump(-1, ' ', false, json::error_handler_t::replace)));
    service_.events.add("runtime", json{{"statements", run->records.size()},
                                        {"occurrences", run->occurrences},
                                        {"changed", std::move(changed)}}
                                       .dump(-1, ' ', false, json::error_handler_t::replace));
  }

  Service& service_;
  uint64_t runtimeVersion_ = 0;
  std::vector<int64_t> runtimeCounts_;
  // Declared last for the reason that applies to the worker above: run() starts during
  // construction and uses the members before it.
  std::thread thread_;
};

// The token of writes: the first line of the file, blanks around it removed.
bool readToken(const std::string& path, std::string& token) {
  std::ifstream in(path);
  if (!in) {
    complain("--token-file: cannot read '" + path + "': " + std::strerror(errno));
    return false;
  }
  // An empty file leaves the token empty, which the length test below refuses.
  std::getline(in, token);
  // The carriage return is among the blanks, so a file with Windows line ends yields the same
  // token.
  const auto first = token.find_first_not_of(" \t\r\n");
  const auto last = token.find_last_not_of(" \t\r\n");
  token = first == std::string::npos ? "" : token.substr(first, last - first + 1);
  if (token.size() < 16) {
    complain("--token-file: '" + path + "' holds no token of at least 16 characters");
    return false;
  }
  // Any permission bit for group or others brings the warning, so mode 0640 does and 0600 does
  // not. It is a warning only: the token is still used.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    complain("warning: --token-file '" + path + "' can be read by others (chmod 600)");
  return true;
}

// Sleeps until the deadline, waking early for an interrupt signal.
void sleepUntil(std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  // Sleeps in slices of at most 50 ms and looks at the signal between them, so even with an
  // interval of a day a stop request is noticed promptly.
  while (interruptSignal() == 0) {
    const auto now = steady_clock::now();
    if (now >= deadline) return;
    std::this_thread::sleep_for(std::min<steady_clock::duration>(deadline - now, milliseconds(50)));
  }
}

// Runs the service until a signal or a failed calculation and returns the exit status. Settings
// are checked before the plant is compiled, and the HTTP address is bound before any worker thread
// starts, so these failures need no thread to be stopped.
int runServe(const Options& o) {
  installInterruptHandlers();
  // Dereferencing the parsed list relies on the option's check having accepted it when the command
  // line was read.
  const std::vector<int> tasks = o.tasks.empty() ? std::vector<int>{1, 2, 3, 4, 5, 6, 7} : *parseTaskList(o.tasks);

  if (o.mqtt.empty() && (!o.sparkplug.empty() || !o.publishTags.empty() || !o.mqttConfig.empty())) {
    complain("--sparkplug, --publish-tags and --mqtt-config need --mqtt");
    return kExitUsage;
  }
  serve::MqttSettings mqttSettings;
  if (!o.mqtt.empty()) {
    std::string error, warning;
    if (!serve::parseMqttUrl(o.mqtt, mqttSettings, error)) {
      complain(error);
      return kExitUsage;
    }
    if (!o.mqttConfig.empty() && !serve::readMqttConfig(o.mqttConfig, mqttSettings, error, warning)) {
      complain(error);
      return kExitFailure;
    }
    if (!warning.empty()) complain("warning: " + warning);
  }

  Service service;
  service.options = o;
  service.startedMs = serve::nowMs();
  {
    std::error_code ec;
    // With the default "." the normalised path ends in a slash, as in /srv/plant/, and its
    // filename is empty. The fallback below then takes the parent path, /srv/plant, and from it
    // the name "plant".
    const auto absolute = std::filesystem::absolute(o.dir, ec).lexically_normal();
    service.plantName = (ec ? std::filesystem::path(o.dir) : absolute).filename().string();
    if (service.plantName.empty()) service.plantName = (ec ? std::filesystem::path(o.dir) : absolute).parent_path().filename().string();
  }
  if (!o.tokenFile.empty() && !readToken(o.tokenFile, service.token)) return kExitFailure;

  // The plant: compiled in memory as run --follow does, refusing to start on
  // errors; the listing is closed so that scans add no trace lines to it.
  Plant plant;
  const Compiled compiled = openAndCompile(plant, o.dir, TERVIN_COMPILE_IN_MEMORY, o.quiet);
  if (compiled.exit != kExitOk) return compiled.exit;
  tervin_plant* p = plant.get();
  tervin_close_listing(p);
  // The steam range messages are among the run-time diagnostics served.
  tervin_set_range_messages(p, 0);
  {
    // The start-up compile stopped at no error; a check compile adds the
    // checker's warnings, as `tervin check` shows them.
    tervin_plant* check = nullptr;
    if (tervin_open(o.dir.c_str(), &check) == TERVIN_OK) {
      tervin_set_console(check, -1);
      tervin_compile_mode(check, TERVIN_COMPILE_CHECK);
      storeDiagnostics(service, diagnosticsJson(check), service.startedMs);
      tervin_close(check);
    } else {
      // Fallback when a second instance cannot be opened: the diagnostics of the start-up compile
      // itself are served.
      storeDiagnostics(service, diagnosticsJson(p), service.startedMs);
    }
  }

  // The history ring, bounded by --history and --history-memory.
  auto layout = makeLayout(p, 0);
  // An unknown tag is refused at start, where the user sees it, instead of leaving a topic that
  // stays silent.
  if (!o.publishTags.empty()) {
    for (const std::string& tag : splitCommas(o.publishTags)) {
      if (layout->columnOf(tag) < 0) {
        complain("--publish-tags: no point shown has the tag '" + tag + "'");
        return kExitFailure;
      }
    }
  }
  const size_t budget = static_cast<size_t>(o.historyMegabytes * 1e6);
  // Used at start and again after each reload, since another image may show another number of
  // points. If a row took 40,000 bytes, 256 MB would allow 6,400 rows, and fewer are made when
  // --history needs fewer. Two rows are the minimum even if the budget allows less.
  const auto ringRows = [&](size_t columns) {
    const size_t wanted = serve::ringRowsFor(o.historySeconds, o.interval);
    return std::max<size_t>(std::min(wanted, budget / serve::ringBytesPerRow(columns)), 2);
  };
  const size_t perRow = serve::ringBytesPerRow(layout->points.size());
  const size_t rows = ringRows(layout->points.size());
  // True when the memory budget, not --history, decided the number of rows; the message below then
  // says so.
  const bool limited = rows < serve::ringRowsFor(o.historySeconds, o.interval);
  service.ring.store(std::make_shared<Ring>(layout, rows));
  complain("history: " + std::to_string(layout->points.size()) + " points over " + std::to_string(rows) +
           " scans (" + describeSeconds(static_cast<double>(rows) * o.interval) + " at " +
           describeSeconds(o.interval) + "), " + megabytes(rows * perRow) +
           (limited ? " (limited by --history-memory)" : ""));

  // Threads started with the interrupt signals blocked leave them to the
  // scan loop's thread.
  sigset_t signals, previous;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // A new thread inherits the signal mask of the thread that creates it, so the block must be in
  // place before the first one is started.
  pthread_sigmask(SIG_BLOCK, &signals, &previous);

  std::unique_ptr<serve::HttpServer> http;
  if (o.http != "off") {
    http = std::make_unique<serve::HttpServer>(service);
    std::string error;
    if (!http->bind(o.http, error)) {
      // The early return has to put the caller's signal mask back, as the normal path does once
      // the threads run.
      pthread_sigmask(SIG_SETMASK, &previous, nullptr);
      complain(error);
      return kExitFailure;
    }
  }
  std::unique_ptr<serve::MqttLink> mqtt;
  if (!o.mqtt.empty()) {
    // The library has to be initialised before any other mosquitto call, so this precedes the
    // making of the link.
    mosquitto_lib_init();
    mqtt = std::make_unique<serve::MqttLink>(service, mqttSettings);
    // Set before the publisher is made: its thread reads this plain pointer, and starting the
    // thread is what makes the value visible to it.
    service.mqtt = mqtt.get();
  }
  auto publisher = std::make_unique<Publisher>(service);
  auto diagnostics = std::make_unique<DiagnosticsWorker>(service);
  if (mqtt) mqtt->start();
  if (http) {
    http->start();
    complain("serving " + http->url());
  }
  if (mqtt) complain("MQTT: " + mqttSettings.host + ":" + std::to_string(mqttSettings.port) + ", topics " +
                     o.mqttPrefix + "/in/TAG and " + o.mqttPrefix + "/out/TAG" +
                     (o.sparkplug.empty() ? "" : ", Sparkplug B spBv1.0/" + o.sparkplug));
  // From here on this thread receives SIGINT and SIGTERM again; one that arrived while they were
  // blocked is delivered now.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);

  using clock = std::chrono::steady_clock;
  const auto interval = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(o.interval));
  auto ring = service.currentRing();
  // Reused for each scan so that the loop does not allocate them anew. Their length must match the
  // ring's columns, so a reload resizes them.
  std::vector<double> values(ring->columns());
  std::vector<int16_t> qualities(ring->columns());
  std::vector<serve::Input> inputs;
  std::string lastReloadError;
  RuntimeFollower runtime;
  uint64_t scan = 0, image = 0;
  clock::time_point lastStart{}, next = clock::now();
  int exit = kExitOk;
  for (;;) {
    if (interruptSignal() != 0) {
      exit = interruptedExit();
      break;
    }
    const auto start = clock::now();
    // The first scan has no predecessor, so there is no period to record yet.
    if (scan > 0) service.stats.addPeriod(std::chrono::duration<double, std::milli>(start - lastStart).count());
    lastStart = start;

    // A compiled image handed over by `tervin compile`.
    const int reload = tervin_reload(p);
    if (reload == TERVIN_OK) {
      auto shown = makeLayout(p, ++image);
      auto fresh = std::make_shared<Ring>(shown, ringRows(shown->points.size()));
      // The history is carried over before the new ring is published. A reader that still holds
      // the old ring keeps it alive through its shared pointer.
      fresh->adopt(*ring);
      ring = fresh;
      service.ring.store(ring);
      values.assign(ring->columns(), 0.0);
      qualities.assign(ring->columns(), 0);
      complain("scan " + std::to_string(scan + 1) + ": reloaded the compiled image");
      diagnostics->request();
      lastReloadError.clear();
    } else if (reload != TERVIN_NO_RELOAD) {
      const char* last = tervin_last_error(p);
      const std::string why = errorText(last != nullptr ? last : "", reload);
      // A reload that keeps failing for the same reason is reported once, not after each interval.
      // A successful reload clears the memory, so a later failure is reported again.
      if (why != lastReloadError) complain("scan " + std::to_string(scan + 1) + ": " + why + "; tables unchanged");
      lastReloadError = why;
    }

    // Taken after the reload, so inputs go into the tables now in use, and before the calculation,
    // so this scan already works with them.
    service.inputs.take(inputs);
    for (const serve::Input& in : inputs) tervin_set(p, in.point, in.value, in.quality);

    const int status = tervin_calculate_tasks(p, tasks.data(), static_cast<int>(tasks.size()));
    if (status == TERVIN_INTERRUPTED) {
      // An interruption without a recorded signal counts as a failure, since there is no signal
      // number to form the exit status from.
      exit = interruptSignal() ? interruptedExit() : kExitFailure;
      break;
    }
    if (status != TERVIN_OK) {
      const char* last = tervin_last_error(p);
      complain("calculating: " + errorText(last != nullptr ? last : "", status));
      exit = kExitFailure;
      break;
    }
    const Layout& shown = ring->layout();
    for (size_t c = 0; c < shown.points.size(); ++c) tervin_get(p, shown.points[c].point, &values[c], &qualities[c]);
    // One timestamp serves both the row and the diagnostics, so a failure can be matched with the
    // history row of its scan.
    const int64_t scanMs = serve::nowMs();
    // Both this and the ring write come before the announcement: the publisher may wake at once
    // and must find the diagnostics and the row of the scan it is told about.
    runtime.afterScan(p, service, scanMs);
    ring->write(++scan, scanMs, values.data(), qualities.data());
    // Covers the reload, the inputs, the calculation and the copying, but not the sleep.
    service.stats.addDuration(std::chrono::duration<double, std::milli>(clock::now() - start).count());
    service.announceScan(scan);

    // Counts from the previous deadline, not from the end of the work, so the scans do not drift:
    // with an interval of 1 s and 0.3 s of work the sleep is 0.7 s.
    next += interval;
    const auto now = clock::now();
    if (next < now) {
      service.stats.addOverrun();
      // Missed scans are not made up. If a scan due at 0 s takes 2.5 s at an interval of 1 s, the
      // next starts at 2.5 s and the following deadline is 3.5 s, instead of a burst to catch up.
      next = now;
    }
    sleepUntil(next);
  }

  // Clients first, then the link (its last message is the death certificate).
  service.events.close();
  if (http) http->stop();
  // Joins the publisher before the link is stopped, because its thread may still be offering rows
  // through service.mqtt.
  publisher.reset();
  if (mqtt) {
    mqtt->stop();
    service.mqtt = nullptr;
    mosquitto_lib_cleanup();
  }
  // May wait for a check compile to finish, since the worker uses the service, which has to
  // outlive it.
  diagnostics.reset();
  return exit;
}

}  // namespace

// Registers the subcommand. The options are shared with the callbacks because parsing happens
// after this function has returned; exitStatus is captured by reference and has to live until then
// as well.
void addServeCommand(CLI::App& app, int& exitStatus) {
  auto o = std::make_shared<Options>();
  CLI::App* cmd = app.add_subcommand(
      "serve", "calculate the plant as a service: web view, HTTP API, MQTT and Sparkplug B");
  cmd->footer(
      "Compiles the plant in memory (refusing to start on errors), calculates the\n"
      "tasks every --interval seconds, reloads the tables whenever 'tervin compile'\n"
      "hands over a new image, and serves the points, their history, the\n"
      "diagnostics and an event stream over HTTP, with the web view at /. Writes\n"
      "(PUT /api/points/TAG) need the bearer token of --token-file. With --mqtt,\n"
      "inputs are taken from PREFIX/in/TAG and results published retained to\n"
      "PREFIX/out/TAG (and as Sparkplug B with --sparkplug). Credentials and TLS\n"
      "settings of the broker come from the file of --mqtt-config only.\n"
      "\n"
      "Exit status: 1 the plant has errors or cannot be served; 2 wrong usage;\n"
      "130 or 143 after SIGINT or SIGTERM.");
  cmd->add_option("DIR", o->dir, "plant directory (default: the current directory)")->type_name("");
  cmd->add_option("--tasks", o->tasks, "tasks to calculate every scan, in order (default 1-7)")
      ->type_name("LIST")
      ->check(taskListCheck());
  cmd->add_option("--interval", o->interval, "seconds between scans (default 1)")
      ->type_name("S")
      ->check(validator(
          [](const std::string& v) {
            const auto d = wholeNumber<double>(v);
            return d && *d >= 0.01 && *d <= 86400.0;
          },
          "needs seconds (0.01 to 86400)"));
  // The check runs before this function is called, so the duration is known to parse and can be
  // dereferenced.
  cmd->add_option_function<std::string>(
         "--history", [o](const std::string& v) { o->historySeconds = *parseDuration(v); },
         "history kept of every point shown, e.g. 3600, 90m, 2h (default 1h)")
      ->type_name("DURATION")
      ->check(validator(
          [](const std::string& v) {
            const auto d = parseDuration(v);
            // At most 90 days, or 7,776,000 seconds. The upper bound also refuses a product that
            // overflowed to infinity.
            return d && *d > 0 && *d <= 90 * 86400.0;
          },
          "needs a duration such as 3600, 90m or 2h"));
  cmd->add_option("--history-memory", o->historyMegabytes,
                  "megabytes the history may take at most (default 256)")
      ->type_name("MB")
      ->check(validator(
          [](const std::string& v) {
            const auto d = wholeNumber<double>(v);
            return d && *d >= 1 && *d <= 1e6;
          },
          "needs megabytes (1 or more)"));
  cmd->add_option("--http", o->http, "HTTP address HOST:PORT (default 127.0.0.1:8080; port 0 any, 'off' none)")
      ->type_name("ADDR")
      ->check(validator(
          [](const std::string& v) {
            std::string host;
            int port = 0;
            // Only the form is tested here, and the parsed parts are discarded; whether the
            // address can be bound shows when the server starts.
            return v == "off" || serve::parseHostPort(v, host, port);
          },
          "needs HOST:PORT or off"));
  cmd->add_option("--token-file", o->tokenFile, "file holding the bearer token that writes need")
      ->type_name("FILE");
  cmd->add_option("--max-streams", o->maxStreams, "event-stream clients at most (default 64)")
      ->type_name("N")
      ->check(validator(
          [](const std::string& v) {
            const auto n = wholeNumber<int>(v);
            return n && *n >= 1 && *n <= 1000;
          },
          "needs 1 to 1000"));
  cmd->add_option("--mqtt", o->mqtt, "broker mqtt://HOST:PORT or mqtts://HOST:PORT")->type_name("URL");
  cmd->add_option("--mqtt-prefix", o->mqttPrefix, "topic prefix (default tervin)")
      ->type_name("PREFIX")
      ->check(validator(
          [](const std::string& v) {
            // MQTT reserves + and # for subscription filters, so they may not occur in a topic
            // that is published to. A slash at either end would add an empty topic level, as in
            // tervin//in/TAG.
            return !v.empty() && v.find_first_of("+#") == std::string::npos && v.back() != '/' &&
                   v.front() != '/';
          },
          "needs a topic without + # or a leading or trailing /"));
  cmd->add_option("--mqtt-config", o->mqttConfig, "file of broker credentials and TLS settings")
      ->type_name("FILE");
  cmd->add_option("--publish", o->publish, "changed (default) or all points after each scan")
      ->type_name("WHICH")
      ->check(oneOf({"changed", "all"}));
  cmd->add_option("--publish-tags", o->publishTags,
                  "publish these points (default: every point a formula writes)")
      ->type_name("TAGS")
      ->check(tagListCheck());
  cmd->add_option("--sparkplug", o->sparkplug, "publish as Sparkplug B edge node GROUP/NODE")
      ->type_name("GROUP/NODE")
      ->check(validator(
          [](const std::string& v) {
            // Exactly one slash with text on both sides: "site/line1" passes, while "/line1",
            // "site/" and "a/b/c" are refused, as each part becomes one level of a topic.
            const size_t slash = v.find('/');
            return slash != std::string::npos && slash > 0 && slash + 1 < v.size() &&
                   v.find('/', slash + 1) == std::string::npos && v.find_first_of("+#") == std::string::npos;
          },
          "needs GROUP/NODE"));
  cmd->add_flag("-q,--quiet", o->quiet, "print errors of the plant but not its warnings");
  // Runs once the command line has been parsed and checked, and keeps the shared options alive
  // until then.
  cmd->callback([o, &exitStatus] { exitStatus = runServe(*o); });
}

}  // namespace tervin::cli
