// The replay loop: header or first object into input columns, rows into
// blocks of scans for tervin_batch, results into whole output rows.
//
// Two blocks alternate: while the calling thread calculates one through the
// plant, a reading thread fills the next. The reading thread cuts the input
// into chunks of lines that parsing threads read (CSV fields and numbers,
// JSON lines), several chunks at once; it then takes their rows in order
// (the time order, lost values, faults reported as they come), so that the
// messages and the rows taken do not depend on how many threads parsed. The
// rows of the blocks calculated are formatted on threads of their own,
// several blocks at once, and written in order by the reading thread. So
// reading and writing text add little to the calculation. The plant stays on
// the calling thread (and so do the allocations of its listing and console);
// the reading thread takes the interrupt signals, which cut its wait for
// input short.
#include "replay_engine.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "csv.h"
#include "points.h"
#include "replay_time.h"

namespace tervin::replay {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr double kGap = std::numeric_limits<double>::quiet_NaN();
// Finished rows are handed to the sink once this many bytes are waiting (and
// whenever the input is about to be read again).
constexpr size_t kFlushBytes = size_t{1} << 16;
// A block is calculated once its time fields hold this many bytes, however
// few its rows (long time fields keep the memory of a block bounded).
constexpr size_t kBlockTimeBytes = size_t{1} << 20;
constexpr auto kProgressEvery = std::chrono::milliseconds(250);
// A cell quoted in a message is cut to this many characters.
constexpr size_t kQuoteCells = 40;
// Rows read ahead of the header to find the decimal mark of a history whose
// fields are not separated by commas.
constexpr int kLookahead = 32;
// Warnings of the same kind (rows out of order) shown before they are only
// counted.
constexpr long long kShownWarnings = 10;
// JSON nested deeper than this is refused before it is parsed (the parser
// recurses); a row needs a depth of 1, a time member a few more.
constexpr int kMaxJsonDepth = 64;

// A value and its quality word: two commas, the longest shortest form of a
// double ("-2.2250738585072014e-308") and of a 16-bit word ("-32768").
constexpr size_t kMaxCell = 2 + kMaxNumber + 6;

bool allBlank(std::string_view t) {
  return t.find_first_not_of(" \t") == std::string_view::npos;
}

// A cell quoted in a message: cut to kQuoteCells characters, control bytes
// (a NUL among them) written as \xNN so that the message stays one whole
// line of text.
std::string shown(std::string_view cell) {
  std::string out = "'";
  for (char c : cell.substr(0, kQuoteCells)) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  if (cell.size() > kQuoteCells) out += "...";
  out += "'";
  return out;
}

std::string lower(std::string_view t) {
  std::string out(t);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Nesting depth of a JSON text ([ and { outside strings).
int jsonDepth(std::string_view line) {
  int depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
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
        dispatchChunk();
        drainChunks();
        handOn(true);
        writeFormatted(true);
        flush();
      };
    }
  }

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine() {
    stopParsers();
    stopFormatters();
  }  // no formatter outlives the engine, whatever ended it

  // Reads, parses and writes on a thread of its own while the calling thread
  // calculates; on one thread when no second one can be had.
  Summary replay();

  // The reading side: the whole input, block by block.
  Summary run();
  // run(), with memory running out reported and the replay ended.
  Summary guardedRun();

 private:
  // What an input field or member feeds: the value or the quality word of
  // input column `column`.
  struct Role {
    int column = -1;  // -1: an ignored column (--ignore-unknown)
    bool quality = false;
  };
  struct Column {
    int point = 0;
    std::string name;  // the tag as the header writes it
  };

  // Faults. A row fault is reported and, under OnError::Skip, counted.
  void report(long long line, size_t column, const std::string& text, const char* severity = "error");
  // name is TAG.u for a tag of the plant.
  bool isUncertaintyColumn(const std::string& name) const;
  bool rowFault(size_t column, const std::string& text);

  // The next line: from the lines read ahead, then from the reader.
  LineReader::Status nextLine(std::string_view& line);
  // Reads rows ahead of the CSV header (which must not live in the reader's
  // buffer) to settle the dialect, and says what was found.
  void settleDialect(std::string_view header);
  bool missingInputs();
  // A value cell that is no number: false when it is a fault (reported);
  // else the cell is a gap or a lost value.
  // what names the cell as a message shows it.
  bool badText(int column, std::string_view text, size_t at, const std::string& what, std::string_view why);
  // The time of a row (its text without quotes): order checks; false when
  // the row is a fault (reported).
  // A time field read ahead by a parsing thread: as a timestamp and, when
  // it is none, as a plain number.
  struct TimeRead {
    bool stamp = false, number = false;
    double stampValue = 0, numberValue = 0;
  };
  bool checkTime(std::string_view text, const json* value, const TimeRead* read = nullptr);
  void orderWarning(long long& count, const std::string& text);

  // Header of the input: the columns, by field (CSV) or member (JSON lines).
  bool addColumn(std::string_view name, size_t column, Role& role);
  bool readCsvHeader(std::string_view line);
  bool readJsonHeader(const json& row, std::string_view line);
  bool chooseOutputs();
  void writeHeader();

  // One input row into the next free row of the block; false when the row
  // is faulty (reported).
  bool csvRow(std::string_view line);
  // A CSV row as read from its line, by any thread: its cells (in the
  // arrays given), its time, or its fault.
  struct RowText {
    size_t faultColumn = 0;
    std::string fault;  // not empty: the row is faulty
    long long gaps = 0;
    std::string_view time, rawTime;
    std::string timeCopy;  // a quoted time, its doubled quotes made one
    std::optional<TimeRead> timeRead;
  };
  // Reads the cells of line into v and q, marking in lost the cells taken as
  // lost values; false with r's fault when the row is faulty. Touches no
  // state of the engine.
  bool parseCsvRow(std::string_view line, bool unended, std::vector<Field>& fields, double* v, int16_t* q,
                   char* lost, RowText& r) const;
  // Whether a text cell is taken as a gap or a lost value (not a fault).
  bool takenAsLost(std::string_view text) const;
  // Takes the row read into r, v, q and lost (of the line lineNo_) into the
  // block: its fault reported, or its time checked and the row committed.
  bool takeCsvRow(const RowText& r, const double* v, const int16_t* q, const char* lost);
  // A JSON line parsed: the object, or the fault and its 1-based column.
  static void parseJsonLine(std::string_view line, std::optional<json>& object, size_t& at, std::string& fault);
  bool jsonRow(const json& row, std::string_view line);
  // Values of the row just parsed (in the block) into what the lost values
  // and the quality words of lost values need.
  void finishRowValues(double* v, int16_t* q);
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
    // Run-time diagnostics of the block's rows, taken on the calculating
    // side; the row of scan k is k - scanBase - 1.
    int64_t scanBase = 0, dropped = 0;
    std::vector<cli::Occurrence> runtime;        // every occurrence (JSON lines wanted)
    std::vector<cli::SummaryUpdate> summary;     // else the summary rows that changed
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
  std::string rowTime(const Block& b, size_t row) const;
  // The run-time diagnostics of the block just calculated (calculating side).
  void takeRuntime(Block& b);
  void flush();
  // Whole text to the sink (after what waits in outBuf_), with the failure
  // handling of flush().
  void writeText(const std::string& text);
  void put(const char* data, size_t size);

  // Formatting CSV rows on other threads. A Text holds one calculated
  // block's results until it is formatted and, in order, written.
  struct Text {
    int rows = 0;
    std::vector<double> values;
    std::vector<int16_t> qualities;
    std::vector<double> uncertainties;  // with Settings::uncertainty, else empty
    std::string times;
    std::vector<size_t> timeEnds;
    std::vector<json> jsonTimes;
    std::string text;
    bool ready = false;
  };
  static void formatCsv(const Text& t, size_t n, std::string& out);
  // JSON lines: row is a formatting thread's own copy of jsonOut_, value,
  // quality and uncertainty (with Settings::uncertainty) its members.
  static void formatJson(const Text& t, ordered_json& row, const std::vector<ordered_json*>& value,
                         const std::vector<ordered_json*>& quality,
                         const std::vector<ordered_json*>& uncertainty, std::string& out);
  void startFormatters();
  void stopFormatters();
  void formatLoop();
  // Hands block b's first `done` results to the formatters; false when there
  // are none (then the rows are formatted here).
  bool handToFormatters(Block& b, int done);
  // Writes the texts formatted at the front of the order; with all, waits
  // for every one handed on.
  void writeFormatted(bool all);
  void writeOldest();
  // Parsing rows on other threads. A Chunk holds whole lines of the input,
  // copied, until a parser has read them and the reading thread has taken
  // their rows.
  struct ParsedLine {
    size_t begin = 0, size = 0;  // the line in the chunk's text
    long long number = 0;
    bool unended = false;
    RowText row;                 // CSV; JSON lines: fault and faultColumn
    std::optional<json> object;  // JSON lines
  };
  struct Chunk {
    std::string text;
    std::vector<ParsedLine> lines;
    int count = 0;
    std::vector<double> values;  // CSV: count rows of the input columns
    std::vector<int16_t> qualities;
    std::vector<char> lost;
    bool ready = false;
    bool noMemory = false;  // memory ran out while it was parsed
  };
  void startParsers();
  void stopParsers();
  void parseLoop();
  void parseChunk(Chunk& c, std::vector<Field>& fields) const;
  // Copies a row's line into the chunk being filled, handing the chunk to
  // the parsers when it is full.
  void queueLine(std::string_view line);
  void dispatchChunk();
  // Waits for the oldest chunk handed on and takes its rows (none once the
  // replay has ended).
  void takeOldestChunk();
  // Every chunk handed on taken (or, after an end, dropped).
  void drainChunks();
  void takeChunk(Chunk& c);
  void progress(bool force);
  void endProgress();
  bool stopRequested() const { return s_.stop != nullptr && s_.stop() != 0; }

  tervin_plant* p_;
  Sink& out_;
  const Settings& s_;
  LineReader reader_;
  Summary sum_;

  // Lines read ahead, served before the reader's next ones.
  struct Ahead {
    std::string text;
    long long number = 0;
    bool unended = false;
  };
  std::deque<Ahead> ahead_;
  std::optional<LineReader::Status> aheadEnd_;  // what the reader said after the last line ahead
  std::string current_;                         // the line served from ahead_
  long long lineNo_ = 0;                        // of the line being worked on
  bool unended_ = false;                        // it ended at the end of the input without line end
  Dialect dialect_;

  // Time of the rows.
  TimeKind timeKind_ = TimeKind::None;
  bool timeKnown_ = false;  // the first row decided timeKind_
  double lastTime_ = 0, firstTimeValue_ = 0;
  bool haveLastTime_ = false;
  long long shownBackwards_ = 0, shownRepeated_ = 0, notTimes_ = 0;

  // Lost values: the last value read of each column, and the cells of the
  // row being parsed that take it with a bad quality word.
  std::vector<double> lastValue_;
  std::vector<char> lostCell_;
  std::string unquotedTime_;
  long long rowGaps_ = 0;   // gaps of the row being parsed
  bool firstSeen_ = false;  // a row has been taken
  bool uncertaintyNoted_ = false;  // the TAG.u columns of an earlier replay were named once
  std::optional<End> ended_;  // set by a fault or stop noticed inside the block/flush path

  std::vector<Column> columns_;
  std::vector<int> inPoints_;
  std::vector<Role> csvRoles_;                          // by field; [0] is the time
  std::unordered_map<std::string, Role> jsonRoles_;     // by member name
  std::string headerText_;  // the CSV header line
  std::string timeHeader_;
  std::vector<Field> fields_;

  std::vector<int> outPoints_;
  std::vector<std::string> outTags_;
  ordered_json jsonOut_;
  std::vector<ordered_json*> jsonValue_, jsonQuality_, jsonUncertainty_;

  Block blocks_[2];
  cli::SummaryCursor cursor_;  // calculating side only
  int filling_ = 0;
  bool threaded_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  Block* job_ = nullptr;  // handed on, not yet collected
  bool jobDone_ = false, finished_ = false;
  std::string outBuf_;

  std::string lastTimeText_;  // of the last row whose time was read
  std::string lastRowTime_;   // of the last row taken
  Clock::time_point started_, lastProgress_{};

  std::vector<std::thread> formatters_;
  std::mutex textMutex_;
  std::condition_variable textChanged_;
  std::deque<Text*> toFormat_, inOrder_;
  std::vector<std::unique_ptr<Text>> texts_;
  std::vector<Text*> spare_;
  bool formattersEnd_ = false;
  bool progressShown_ = false;

  std::vector<std::thread> parsers_;
  std::mutex parseMutex_;
  std::condition_variable parseChanged_;
  std::deque<Chunk*> toParse_, parsedInOrder_;
  std::vector<std::unique_ptr<Chunk>> chunks_;
  std::vector<Chunk*> spareChunks_;
  Chunk* open_ = nullptr;  // being filled by the reading thread
  size_t maxChunks_ = 0;
  bool parsersEnd_ = false;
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
  report(lineNo_, column, text);
  if (s_.onError == OnError::Skip) {
    ++sum_.skipped;
  } else {
    ended_ = End::BadInput;
  }
  return false;
}

bool Engine::isUncertaintyColumn(const std::string& name) const {
  if (!endsWith(name, kUncertaintySuffix)) return false;
  const std::string tag = name.substr(0, name.size() - std::string_view(kUncertaintySuffix).size());
  int point = 0;
  return !tag.empty() && tervin_find(p_, tag.c_str(), &point) == TERVIN_OK;
}

bool Engine::addColumn(std::string_view name, size_t column, Role& role) {
  const long long line = lineNo_;
  std::string tag(name);
  role.quality = endsWith(name, kQualitySuffix);
  if (role.quality) tag.resize(tag.size() - std::string_view(kQualitySuffix).size());
  if (tag.empty()) {
    report(line, column, "a column without a tag");
    return false;
  }
  int point = 0;
  if (tag.find('\0') != std::string::npos || tervin_find(p_, tag.c_str(), &point) != TERVIN_OK) {
    if (!role.quality && isUncertaintyColumn(tag)) {
      // The TAG.u column of an earlier replay with --uncertainty: a result
      // of that analysis, never an input.
      role.column = -1;
      if (!s_.quiet && !uncertaintyNoted_)
        report(line, column, shown(tag) + " and the other uncertainty columns of an earlier replay are results, not inputs (ignored)",
               "note");
      uncertaintyNoted_ = true;
      return true;
    }
    const std::string near = cli::nearestTag(p_, tag);
    const std::string hint = near.empty() ? "" : "; did you mean " + shown(near) + "?";
    if (s_.ignoreUnknown) {
      role.column = -1;
      if (!s_.quiet)
        report(line, column, "no point of the plant has the tag " + shown(tag) + hint + " (column ignored)",
               "warning");
      return true;
    }
    report(line, column, "no point of the plant has the tag " + shown(tag) + hint +
                             " (--ignore-unknown ignores such columns)");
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
  if (!splitCsv(line, dialect_.delimiter, fields_, &faultColumn, &why)) {
    report(lineNo_, faultColumn, why);
    return false;
  }
  // The time heading as written; results are comma-separated, so from
  // another dialect it is quoted anew for them.
  timeHeader_ = dialect_.delimiter == ',' ? std::string(fields_[0].raw) : cli::csvField(unquote(fields_[0]));
  csvRoles_.assign(fields_.size(), Role{});
  {
    int point = 0;
    const std::string first = unquote(fields_[0]);
    if (!first.empty() && tervin_find(p_, first.c_str(), &point) == TERVIN_OK)
      report(lineNo_, fields_[0].column,
             "the first column " + shown(first) +
                 " names a point, but it is read as the time of each row and passed through",
             "warning");
  }
  std::vector<size_t> valueField, qualityField;  // by column: the field, 0 for none
  for (size_t i = 1; i < fields_.size(); ++i) {
    const std::string name = unquote(fields_[i]);
    Role& role = csvRoles_[i];
    if (!addColumn(name, fields_[i].column, role)) return false;
    if (role.column < 0) continue;
    std::vector<size_t>& seen = role.quality ? qualityField : valueField;
    seen.resize(columns_.size(), 0);
    size_t& at = seen[static_cast<size_t>(role.column)];
    if (at != 0) {
      report(lineNo_, fields_[i].column,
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
    report(lineNo_, fields_[qualityField[c]].column,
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
    if (role.column < 0) {
      jsonRoles_.emplace(name, role);
      continue;
    }
    std::vector<std::string>& seen = role.quality ? qualityMember : valueMember;
    seen.resize(columns_.size());
    std::string& at = seen[static_cast<size_t>(role.column)];
    if (!at.empty()) {
      report(lineNo_, memberColumn(line, name),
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
    report(lineNo_, memberColumn(line, qualityMember[c]),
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
    cli::appendCsvField(outBuf_, tag);
    outBuf_ += ',';
    cli::appendCsvField(outBuf_, tag + kQualitySuffix);
    if (s_.uncertainty) {
      outBuf_ += ',';
      cli::appendCsvField(outBuf_, tag + kUncertaintySuffix);
    }
  }
  outBuf_ += '\n';
}

void Engine::commitRow() {
  firstSeen_ = true;
  sum_.gaps += rowGaps_;
  Block& b = filling();
  b.lines[b.rowIndex()] = lineNo_;
  ++b.rows;
  if (b.rows == static_cast<int>(b.lines.size()) || b.times.size() >= kBlockTimeBytes) handOn(false);
}

bool Engine::badText(int column, std::string_view text, size_t at, const std::string& what,
                     std::string_view why) {
  if (!takenAsLost(text))
    return rowFault(at, what + " " + std::string(why) +
                            (s_.badText == BadText::Error ? " (--bad-text takes such cells as lost values)" : ""));
  double* v = rowValues();
  v[column] = kGap;
  if (s_.badText == BadText::Bad) lostCell_[static_cast<size_t>(column)] = 1;
  ++rowGaps_;
  return true;
}

bool Engine::takenAsLost(std::string_view text) const {
  if (s_.badText == BadText::Error) return false;
  if (s_.badWords.empty()) return true;
  const std::string word = lower(text);
  return std::find(s_.badWords.begin(), s_.badWords.end(), word) != s_.badWords.end();
}

void Engine::finishRowValues(double* v, int16_t* q) {
  if (s_.badText != BadText::Bad) return;  // only lost values need the last values
  for (size_t c = 0; c < columns_.size(); ++c) {
    if (lostCell_[c] != 0) {
      // A lost value: the last value read, marked bad.
      v[c] = lastValue_[c];
      q[c] = TERVIN_GAP_QUALITY;
    } else if (!std::isnan(v[c])) {
      lastValue_[c] = v[c];
    }
  }
}

void Engine::orderWarning(long long& count, const std::string& text) {
  ++count;
  if (s_.quiet || count > kShownWarnings) return;
  report(lineNo_, 1, text + (count == kShownWarnings ? " (further ones are only counted)" : ""), "warning");
}

bool Engine::checkTime(std::string_view text, const json* value, const TimeRead* ahead) {
  // What a parsing thread read already is not read again.
  const auto stamp = [&](double* out) {
    if (ahead == nullptr) return parseTimestamp(text, s_.timeFormat, out);
    *out = ahead->stampValue;
    return ahead->stamp;
  };
  const auto number = [&](double* out) {
    if (ahead == nullptr || ahead->stamp) return parseTimeNumber(text, out);
    *out = ahead->numberValue;
    return ahead->number;
  };
  double t = 0;
  bool read = false;
  if (!timeKnown_) {
    timeKnown_ = true;
    if (value != nullptr && value->is_number()) {
      timeKind_ = TimeKind::Number;
    } else if (stamp(&t)) {
      timeKind_ = TimeKind::Timestamp;
    } else if (s_.timeFormat.empty() && number(&t)) {
      timeKind_ = TimeKind::Number;
    } else if (!s_.timeFormat.empty()) {
      return rowFault(1, "the time " + shown(text) + " does not match --time-format " + shown(s_.timeFormat));
    }
  }
  switch (timeKind_) {
    case TimeKind::None:
      return true;
    case TimeKind::Timestamp:
      read = stamp(&t);
      break;
    case TimeKind::Number:
      if (value != nullptr && value->is_number()) {
        t = value->get<double>();
        read = std::isfinite(t);
      } else {
        read = number(&t);
      }
      break;
  }
  if (!read) {
    const std::string what = "the time " + shown(text) + " is not a " +
                             (timeKind_ == TimeKind::Timestamp ? "timestamp" : "number") +
                             " like the first row's";
    if (!s_.timeFormat.empty() || s_.strict) return rowFault(1, what);
    orderWarning(notTimes_, what + ": its order is not checked");
    return true;
  }
  if (haveLastTime_ && t <= lastTime_) {
    const bool back = t < lastTime_;
    const std::string what = "the time " + shown(text) +
                             (back ? " goes back from the row before's " + shown(lastTimeText_)
                                   : " repeats the row before's");
    if (s_.strict) return rowFault(1, what + " (--strict)");
    orderWarning(back ? sum_.backwards : sum_.repeated, what);
  }
  if (!haveLastTime_) firstTimeValue_ = t;
  haveLastTime_ = true;
  lastTime_ = t;
  lastTimeText_.assign(text);
  if (timeKind_ == TimeKind::Timestamp) sum_.span = t - firstTimeValue_;
  return true;
}

bool Engine::parseCsvRow(std::string_view line, bool unended, std::vector<Field>& fields, double* v,
                         int16_t* q, char* lost, RowText& r) const {
  const auto fault = [&r](size_t column, std::string text) {
    r.faultColumn = column;
    r.fault = std::move(text);
    return false;
  };
  r.fault.clear();
  r.gaps = 0;
  size_t faultColumn = 0;
  std::string why;
  if (!splitCsv(line, dialect_.delimiter, fields, &faultColumn, &why)) return fault(faultColumn, why);
  const size_t want = csvRoles_.size();
  if (fields.size() != want) {
    const size_t at = fields.size() < want ? line.size() + 1 : fields[want].column;
    return fault(at, "the row has " + std::to_string(fields.size()) + " fields, the header " +
                         std::to_string(want));
  }
  // A last line without its line end may be a row still being written, cut
  // inside its last number: it is not taken as a whole row.
  if (unended)
    return fault(line.size() + 1, "the last line has no line end: the row may be cut short "
                                  "(a file still being written?)");
  for (size_t c = 0; c < columns_.size(); ++c) {
    q[c] = 0;
    lost[c] = 0;
  }
  for (size_t i = 1; i < want; ++i) {
    const Field& f = fields[i];
    const Role role = csvRoles_[i];
    if (role.column < 0) continue;
    const std::string& tag = columns_[static_cast<size_t>(role.column)].name;
    if (allBlank(f.content)) {
      if (!role.quality) {
        v[role.column] = kGap;
        ++r.gaps;
      }
      continue;
    }
    if (role.quality) {
      const std::string_view wrong = parseQuality(f.content, q[role.column]);
      if (!wrong.empty())
        return fault(f.column, tag + kQualitySuffix + ": " + shown(f.content) + " " + std::string(wrong));
      continue;
    }
    const std::string_view wrong = parseValue(f.content, v[role.column], dialect_.decimal);
    if (wrong.empty()) continue;
    const std::string content = f.quoted ? unquote(f) : std::string(f.content);
    if (!takenAsLost(content))
      return fault(f.column, tag + ": " + shown(content) + " " + std::string(wrong) +
                                 (s_.badText == BadText::Error ? " (--bad-text takes such cells as lost values)" : ""));
    v[role.column] = kGap;
    if (s_.badText == BadText::Bad) lost[role.column] = 1;
    ++r.gaps;
  }
  // The time as its text: a quoted one unquoted (rarely: the copy is kept).
  r.time = fields[0].content;
  r.rawTime = fields[0].raw;
  if (fields[0].quoted && r.time.find('"') != std::string_view::npos) {
    r.timeCopy = unquote(fields[0]);
    r.time = r.timeCopy;
  }
  return true;
}

bool Engine::takeCsvRow(const RowText& r, const double* v, const int16_t* q, const char* lost) {
  if (!r.fault.empty()) return rowFault(r.faultColumn, r.fault);
  double* bv = rowValues();
  int16_t* bq = rowQualities();
  const size_t n = columns_.size();
  if (bv != v) {
    std::copy(v, v + n, bv);
    std::copy(q, q + n, bq);
  }
  if (lost != lostCell_.data()) std::copy(lost, lost + n, lostCell_.begin());
  rowGaps_ = r.gaps;
  if (!checkTime(r.time, nullptr, r.timeRead ? &*r.timeRead : nullptr)) return false;
  finishRowValues(bv, bq);
  if (!firstSeen_) sum_.firstTime = r.time;
  lastRowTime_.assign(r.time);
  // Results are comma-separated: a time from another dialect is quoted anew.
  if (dialect_.delimiter == ',') {
    filling().times += r.rawTime;
  } else {
    cli::appendCsvField(filling().times, r.time);
  }
  filling().timeEnds.push_back(filling().times.size());
  commitRow();
  return true;
}

bool Engine::csvRow(std::string_view line) {
  RowText r;
  parseCsvRow(line, unended_, fields_, rowValues(), rowQualities(), lostCell_.data(), r);
  return takeCsvRow(r, rowValues(), rowQualities(), lostCell_.data());
}

bool Engine::jsonRow(const json& row, std::string_view line) {
  double* v = rowValues();
  int16_t* q = rowQualities();
  for (size_t c = 0; c < columns_.size(); ++c) {
    v[c] = kGap;
    q[c] = 0;
  }
  std::fill(lostCell_.begin(), lostCell_.end(), 0);
  rowGaps_ = 0;
  const auto time = row.find("time");
  if (time == row.end()) return rowFault(1, "the row has no member \"time\"");
  std::vector<char> given(columns_.size(), 0);
  for (const auto& [name, value] : row.items()) {
    if (name == "time") continue;
    const auto role = jsonRoles_.find(name);
    if (role == jsonRoles_.end())
      return rowFault(memberColumn(line, name),
                      "member " + shown(name) + " is not one of the first row's members");
    const Role r = role->second;
    if (r.column < 0 || value.is_null()) continue;
    if (r.quality) {
      const bool integral = value.is_number_integer();
      if (!integral || value.get<long long>() < INT16_MIN || value.get<long long>() > INT16_MAX ||
          (value.is_number_unsigned() && value.get<unsigned long long>() > INT16_MAX))
        return rowFault(memberColumn(line, name),
                        shown(name) + " " + value.dump(-1, ' ', false, json::error_handler_t::replace).substr(0, kQuoteCells) +
                            (integral ? " is outside the quality words -32768..32767"
                                      : " is not an integer quality word"));
      q[r.column] = static_cast<int16_t>(value.get<long long>());
    } else if (value.is_number()) {
      v[r.column] = value.get<double>();
      given[static_cast<size_t>(r.column)] = 1;
    } else {
      const std::string dumped = value.dump(-1, ' ', false, json::error_handler_t::replace);
      const std::string text = value.is_string() ? value.get<std::string>() : dumped;
      if (!badText(r.column, text, memberColumn(line, name),
                   shown(name) + " " + dumped.substr(0, kQuoteCells), "is not a number"))
        return false;
      given[static_cast<size_t>(r.column)] = 1;
    }
  }
  for (size_t c = 0; c < columns_.size(); ++c)
    if (given[c] == 0) ++rowGaps_;
  const std::string timeText = time->is_string() ? time->get<std::string>()
                                                 : time->dump(-1, ' ', false, json::error_handler_t::replace);
  if (!checkTime(timeText, &*time)) return false;
  finishRowValues(v, q);
  if (!firstSeen_) sum_.firstTime = timeText;
  lastRowTime_.assign(timeText);
  filling().jsonTimes[filling().rowIndex()] = *time;
  commitRow();
  return true;
}

void Engine::calculate(Block& b) {
  // An empty list is passed as a pointer all the same: a null one would mean
  // every task.
  static const int none = 0;
  b.done = 0;
  b.scanBase = tervin_scan_count(p_);
  if (s_.uncertainty) {
    b.status = tervin_batch_uncertainty(
        p_, b.rows, inPoints_.empty() ? &none : inPoints_.data(), static_cast<int>(inPoints_.size()),
        b.values.data(), b.qualities.data(), s_.gaps, s_.tasks.empty() ? &none : s_.tasks.data(),
        static_cast<int>(s_.tasks.size()), outPoints_.empty() ? &none : outPoints_.data(),
        static_cast<int>(outPoints_.size()), b.outValues.data(), b.outQualities.data(),
        b.outUncertainties.data(), &b.done);
    takeRuntime(b);
    return;
  }
  b.status = tervin_batch(
      p_, b.rows, inPoints_.empty() ? &none : inPoints_.data(), static_cast<int>(inPoints_.size()),
      b.values.data(), b.qualities.data(), s_.gaps, s_.tasks.empty() ? &none : s_.tasks.data(),
      static_cast<int>(s_.tasks.size()), outPoints_.empty() ? &none : outPoints_.data(),
      static_cast<int>(outPoints_.size()), b.outValues.data(), b.outQualities.data(), &b.done);
  takeRuntime(b);
}

void Engine::takeRuntime(Block& b) {
  if (s_.runtime == nullptr) return;
  if (s_.runtime->everyOccurrence()) b.runtime = cli::takeOccurrences(p_, s_.plantDir, &b.dropped);
  else b.summary = cursor_.take(p_, s_.plantDir);
}

std::string Engine::rowTime(const Block& b, size_t row) const {
  if (s_.format == Format::Csv) {
    const size_t from = row == 0 ? 0 : b.timeEnds[row - 1];
    return b.times.substr(from, b.timeEnds[row] - from);
  }
  return b.jsonTimes[row].dump(-1, ' ', false, json::error_handler_t::replace);
}

void Engine::collect(Block& b) {
  const int done = std::clamp(b.done, 0, b.rows);
  // The run-time diagnostics first: formatting takes the block's times.
  if (s_.runtime != nullptr && !b.runtime.empty()) {
    endProgress();
    for (const cli::Occurrence& o : b.runtime) {
      const int64_t r = o.scan - b.scanBase - 1;
      if (r < 0 || r >= b.rows) {
        s_.runtime->seen(o);
        continue;
      }
      const size_t row = static_cast<size_t>(r);
      const long long line = b.lines[row];
      const std::string time = rowTime(b, row);
      s_.runtime->seen(o, s_.inputName + ":" + std::to_string(line) + ", time " + time, line, time);
    }
    s_.runtime->dropped(b.dropped);
    b.runtime.clear();
  }
  if (s_.runtime != nullptr && !b.summary.empty()) {
    endProgress();
    auto lineOf = [&](int64_t scan) -> long long {
      const int64_t r = scan - b.scanBase - 1;
      return r >= 0 && r < b.rows ? b.lines[static_cast<size_t>(r)] : 0;
    };
    for (const cli::SummaryUpdate& u : b.summary) {
      std::string where;
      long long firstLine = 0;
      if (u.added) {
        firstLine = lineOf(u.firstScan);
        const int64_t r = u.firstScan - b.scanBase - 1;
        if (r >= 0 && r < b.rows)
          where = s_.inputName + ":" + std::to_string(firstLine) + ", time " + rowTime(b, static_cast<size_t>(r));
      }
      s_.runtime->update(u, lineOf(u.lastScan), where, firstLine);
    }
    b.summary.clear();
  }
  if (!handToFormatters(b, done))
    for (int r = 0; r < done; ++r) formatRow(b, r);
  writeFormatted(false);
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
    if (failed || (ended_ && *ended_ != End::BadInput && *ended_ != End::ReadFailed &&
                   *ended_ != End::OutOfMemory)) {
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
  // Interrupt signals go to the reading thread, which alone is started with
  // them unblocked.
  sigset_t signals, previous;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, &previous);
  startFormatters();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  std::thread reading;
  threaded_ = true;
  try {
    reading = std::thread([this] {
      guardedRun();
      finish();
    });
  } catch (const std::system_error&) {
    threaded_ = false;
  }
  if (!threaded_) {
    guardedRun();
    stopFormatters();
    return sum_;
  }
  pthread_sigmask(SIG_BLOCK, &signals, &previous);
  serve();
  reading.join();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  stopFormatters();
  return sum_;
}

void Engine::startFormatters() {
  const unsigned cores = std::thread::hardware_concurrency();
  const unsigned n = std::clamp(cores > 2 ? cores - 2 : 1u, 1u, 4u);
  try {
    for (unsigned i = 0; i < n; ++i) formatters_.emplace_back([this] { formatLoop(); });
  } catch (const std::system_error&) {
    // Fewer threads (or none: then the reading thread formats).
  }
}

void Engine::stopFormatters() {
  {
    std::lock_guard<std::mutex> lock(textMutex_);
    formattersEnd_ = true;
  }
  textChanged_.notify_all();
  for (std::thread& t : formatters_) t.join();
  formatters_.clear();
}

void Engine::formatLoop() {
  ordered_json row;
  std::vector<ordered_json*> values, qualities, uncertainties;
  std::unique_lock<std::mutex> lock(textMutex_);
  for (;;) {
    textChanged_.wait(lock, [this] { return formattersEnd_ || !toFormat_.empty(); });
    if (toFormat_.empty()) return;
    Text* t = toFormat_.front();
    toFormat_.pop_front();
    lock.unlock();
    t->text.clear();
    if (s_.format == Format::Csv) {
      formatCsv(*t, outPoints_.size(), t->text);
    } else {
      // The row object of this thread, made once the outputs are known
      // (they are before any text is handed on).
      if (values.empty() && !jsonValue_.empty()) {
        row = jsonOut_;
        for (const std::string& tag : outTags_) {
          values.push_back(&row[tag]);
          qualities.push_back(&row[tag + kQualitySuffix]);
          if (s_.uncertainty) uncertainties.push_back(&row[tag + kUncertaintySuffix]);
        }
      }
      if (values.empty()) row = jsonOut_;
      formatJson(*t, row, values, qualities, uncertainties, t->text);
    }
    lock.lock();
    t->ready = true;
    textChanged_.notify_all();
  }
}

bool Engine::handToFormatters(Block& b, int done) {
  if (formatters_.empty() || done == 0) return false;
  // A text per formatter and two more in flight: then the oldest is written
  // first.
  while (inOrder_.size() >= formatters_.size() + 2) writeOldest();
  Text* t = nullptr;
  {
    std::lock_guard<std::mutex> lock(textMutex_);
    if (spare_.empty()) {
      texts_.push_back(std::make_unique<Text>());
      spare_.push_back(texts_.back().get());
    }
    t = spare_.back();
    spare_.pop_back();
  }
  // The block's arrays are swapped, not copied: the block gets the text's
  // (sized alike once both were used).
  t->values.resize(b.outValues.size());
  t->qualities.resize(b.outQualities.size());
  t->values.swap(b.outValues);
  t->qualities.swap(b.outQualities);
  t->uncertainties.resize(b.outUncertainties.size());
  t->uncertainties.swap(b.outUncertainties);
  t->times.swap(b.times);
  t->timeEnds.swap(b.timeEnds);
  t->jsonTimes.resize(b.jsonTimes.size());
  t->jsonTimes.swap(b.jsonTimes);
  t->rows = done;
  t->ready = false;
  {
    std::lock_guard<std::mutex> lock(textMutex_);
    toFormat_.push_back(t);
    inOrder_.push_back(t);
  }
  textChanged_.notify_all();
  return true;
}

void Engine::writeOldest() {
  Text* t = nullptr;
  {
    std::unique_lock<std::mutex> lock(textMutex_);
    if (inOrder_.empty()) return;
    textChanged_.wait(lock, [&] { return inOrder_.front()->ready; });
    t = inOrder_.front();
    inOrder_.pop_front();
  }
  writeText(t->text);
  std::lock_guard<std::mutex> lock(textMutex_);
  spare_.push_back(t);
}

void Engine::writeFormatted(bool all) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(textMutex_);
      if (inOrder_.empty() || (!all && !inOrder_.front()->ready)) return;
    }
    writeOldest();
  }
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

void Engine::formatCsv(const Text& t, size_t n, std::string& out) {
  const size_t cells = t.uncertainties.empty() ? 1 : 2;  // the columns TAG.u are cells of their own
  out.reserve(t.times.size() + static_cast<size_t>(t.rows) * (n * cells * kMaxCell + 1));
  size_t from = 0;
  for (int r = 0; r < t.rows; ++r) {
    const size_t row = static_cast<size_t>(r);
    out.append(t.times, from, t.timeEnds[row] - from);
    from = t.timeEnds[row];
    const double* v = &t.values[row * n];
    const int16_t* q = &t.qualities[row * n];
    const double* u = t.uncertainties.empty() ? nullptr : &t.uncertainties[row * n];
    const size_t start = out.size();
    out.resize(start + n * cells * kMaxCell + 1);
    char* at = out.data() + start;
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
    out.resize(static_cast<size_t>(at - out.data()));
  }
}

void Engine::formatJson(const Text& t, ordered_json& row, const std::vector<ordered_json*>& value,
                        const std::vector<ordered_json*>& quality,
                        const std::vector<ordered_json*>& uncertainty, std::string& out) {
  const size_t n = value.size();
  const bool withU = !uncertainty.empty() && !t.uncertainties.empty();
  for (int r = 0; r < t.rows; ++r) {
    const size_t k = static_cast<size_t>(r);
    row["time"] = t.jsonTimes[k];
    for (size_t c = 0; c < n; ++c) {
      *value[c] = t.values[k * n + c];
      *quality[c] = t.qualities[k * n + c];
      if (withU) *uncertainty[c] = t.uncertainties[k * n + c];
    }
    // Texts of a plant may be any bytes; what is not UTF-8 is replaced.
    out += row.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    out += '\n';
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

void Engine::writeText(const std::string& text) {
  flush();
  put(text.data(), text.size());
}

void Engine::flush() {
  put(outBuf_.data(), outBuf_.size());
  outBuf_.clear();
}

void Engine::put(const char* data, size_t size) {
  if (size == 0 || ended_ == End::WriteFailed || ended_ == End::ReaderClosed) return;
  if (!out_.write(data, size)) {
    if (out_.closedByReader()) {
      // The reader took what it wanted (| head): the replay ends quietly.
      ended_ = End::ReaderClosed;
    } else {
      endProgress();
      std::fprintf(s_.messages, "error: writing the results to %s: %s (the rows before are whole)\n",
                   s_.outputName.c_str(), out_.error().c_str());
      ended_ = End::WriteFailed;
    }
  }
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

LineReader::Status Engine::nextLine(std::string_view& line) {
  if (!ahead_.empty()) {
    current_ = std::move(ahead_.front().text);
    lineNo_ = ahead_.front().number;
    unended_ = ahead_.front().unended;
    ahead_.pop_front();
    line = current_;
    return LineReader::Status::Line;
  }
  if (aheadEnd_) {
    const LineReader::Status st = *aheadEnd_;
    aheadEnd_.reset();
    lineNo_ = reader_.lineNumber();
    return st;
  }
  const LineReader::Status st = reader_.next(line);
  lineNo_ = reader_.lineNumber();
  unended_ = reader_.lastLineUnended();
  return st;
}

void Engine::settleDialect(std::string_view header) {
  dialect_.delimiter = s_.delimiter.value_or(',');
  dialect_.decimal = s_.decimal.value_or('.');
  if (s_.delimiter && s_.decimal) return;
  const std::string_view head = header;
  const long long headLine = lineNo_;
  Dialect found = detectDialect(head, {});
  if (s_.delimiter) found.delimiter = *s_.delimiter;
  if (!s_.decimal && found.delimiter != ',') {
    std::vector<std::string_view> rows;
    std::string_view line;
    while (static_cast<int>(ahead_.size()) < kLookahead) {
      const LineReader::Status st = reader_.next(line);
      if (st != LineReader::Status::Line) {
        aheadEnd_ = st;
        break;
      }
      ahead_.push_back({std::string(line), reader_.lineNumber(), reader_.lastLineUnended()});
    }
    for (const Ahead& a : ahead_) rows.push_back(a.text);
    found.decimal = detectDialect(head, rows).decimal;
    if (found.delimiter != detectDialect(head, rows).delimiter) found.decimal = '.';
  }
  dialect_.delimiter = found.delimiter;
  if (!s_.decimal) dialect_.decimal = dialect_.delimiter == ',' ? '.' : found.decimal;
  if (!s_.quiet)
    report(headLine, 0, "fields separated by " + dialectName(dialect_.delimiter) + ", decimal mark " +
                            dialectName(dialect_.decimal) + " (--delimiter, --decimal to choose)",
           "note");
}

bool Engine::missingInputs() {
  std::vector<int> inputs;
  if (!cli::inputPoints(p_, s_.tasks, inputs)) {
    report(lineNo_, 0, std::string("the inputs of the plant: ") + tervin_last_error(p_));
    return false;
  }
  std::vector<std::string> missing;
  for (int point : inputs)
    if (std::find(inPoints_.begin(), inPoints_.end(), point) == inPoints_.end())
      missing.push_back(cli::tagOf(p_, point));
  if (missing.empty()) return true;
  const std::string count = std::to_string(missing.size()) + (missing.size() == 1 ? " input" : " inputs");
  if (s_.allowMissing) {
    if (!s_.quiet)
      report(lineNo_, 0, "no column for " + count + " the formulas read, which hold their values: " +
                             joined(missing), "warning");
    return true;
  }
  report(lineNo_, 0, "no column for " + count + " the formulas read: " + joined(missing) +
                         " (--allow-missing holds them at their values)");
  return false;
}

void Engine::parseJsonLine(std::string_view line, std::optional<json>& object, size_t& at, std::string& fault) {
  at = 1;
  fault.clear();
  object.reset();
  if (jsonDepth(line) > kMaxJsonDepth) {
    fault = "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    return;
  }
  try {
    object = json::parse(line);
  } catch (const json::parse_error& e) {
    at = std::clamp<size_t>(e.byte, 1, line.size() + 1);
    fault = "not a JSON object";
    return;
  } catch (const json::exception&) {
    // A number beyond the range of a double (1e400), and the like.
    fault = "a number in it is outside the range of a double";
    return;
  }
  if (!object->is_object()) fault = "the line is JSON but not an object";
}

void Engine::startParsers() {
  const unsigned cores = std::thread::hardware_concurrency();
  // The reading thread, the calculating one and the formatters keep theirs.
  const unsigned wanted = s_.parsers >= 0 ? static_cast<unsigned>(s_.parsers)
                                          : std::clamp(cores > 4 ? cores - 4 : 1u, 1u, 4u);
  if (wanted == 0) return;
  sigset_t signals, previous;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, &previous);
  try {
    for (unsigned i = 0; i < wanted; ++i) parsers_.emplace_back([this] { parseLoop(); });
  } catch (const std::system_error&) {
    // Fewer threads (or none: then the reading thread parses).
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // Chunks enough to keep every parser busy while the oldest is taken; each
  // holds at most parseRows lines and about a MiB of text.
  maxChunks_ = 2 * parsers_.size() + 2;
}

void Engine::stopParsers() {
  {
    std::lock_guard<std::mutex> lock(parseMutex_);
    parsersEnd_ = true;
  }
  parseChanged_.notify_all();
  for (std::thread& t : parsers_) t.join();
  parsers_.clear();
}

void Engine::parseLoop() {
  std::vector<Field> fields;
  std::unique_lock<std::mutex> lock(parseMutex_);
  for (;;) {
    parseChanged_.wait(lock, [this] { return parsersEnd_ || !toParse_.empty(); });
    if (toParse_.empty()) return;
    Chunk* c = toParse_.front();
    toParse_.pop_front();
    lock.unlock();
    try {
      parseChunk(*c, fields);
    } catch (const std::bad_alloc&) {
      c->noMemory = true;
    }
    lock.lock();
    c->ready = true;
    parseChanged_.notify_all();
  }
}

void Engine::parseChunk(Chunk& c, std::vector<Field>& fields) const {
  const size_t n = columns_.size();
  for (int i = 0; i < c.count; ++i) {
    const size_t k = static_cast<size_t>(i);
    ParsedLine& l = c.lines[k];
    const std::string_view line(c.text.data() + l.begin, l.size);
    l.row.time = {};
    if (s_.format == Format::Jsonl) {
      parseJsonLine(line, l.object, l.row.faultColumn, l.row.fault);
      continue;
    }
    if (!parseCsvRow(line, l.unended, fields, &c.values[k * n], &c.qualities[k * n], &c.lost[k * n], l.row))
      continue;
    TimeRead t;
    t.stamp = parseTimestamp(l.row.time, s_.timeFormat, &t.stampValue);
    if (!t.stamp) t.number = parseTimeNumber(l.row.time, &t.numberValue);
    l.row.timeRead = t;
  }
}

void Engine::queueLine(std::string_view line) {
  // JSON objects take many times their text: their chunks hold less of it.
  const size_t chunkBytes = s_.format == Format::Csv ? size_t{1} << 20 : size_t{1} << 18;
  const long long number = lineNo_;  // taking chunks below moves lineNo_
  const bool unended = unended_;
  const size_t rows = static_cast<size_t>(std::max(1, s_.parseRows));
  if (open_ == nullptr) {
    while (spareChunks_.empty() && chunks_.size() >= maxChunks_) takeOldestChunk();
    if (spareChunks_.empty()) {
      auto c = std::make_unique<Chunk>();
      const size_t n = std::max<size_t>(1, columns_.size());
      c->lines.resize(rows);
      if (s_.format == Format::Csv) {
        c->values.resize(rows * n);
        c->qualities.resize(rows * n);
        c->lost.resize(rows * n);
      }
      chunks_.push_back(std::move(c));
      spareChunks_.push_back(chunks_.back().get());
    }
    open_ = spareChunks_.back();
    spareChunks_.pop_back();
    open_->text.clear();
    open_->count = 0;
    open_->ready = false;
    open_->noMemory = false;
  }
  ParsedLine& l = open_->lines[static_cast<size_t>(open_->count++)];
  l.begin = open_->text.size();
  l.size = line.size();
  l.number = number;
  l.unended = unended;
  l.row.timeRead.reset();
  l.object.reset();
  open_->text.append(line);
  if (static_cast<size_t>(open_->count) == rows || open_->text.size() >= chunkBytes) dispatchChunk();
}

void Engine::dispatchChunk() {
  if (open_ == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(parseMutex_);
    toParse_.push_back(open_);
    parsedInOrder_.push_back(open_);
  }
  open_ = nullptr;
  parseChanged_.notify_one();
  // Rows parsed already are taken at once: the calculation is kept fed.
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(parseMutex_);
      if (parsedInOrder_.empty() || !parsedInOrder_.front()->ready) return;
    }
    takeOldestChunk();
  }
}

void Engine::takeOldestChunk() {
  Chunk* c = nullptr;
  {
    std::unique_lock<std::mutex> lock(parseMutex_);
    if (parsedInOrder_.empty()) return;
    parseChanged_.wait(lock, [&] { return parsedInOrder_.front()->ready; });
    c = parsedInOrder_.front();
    parsedInOrder_.pop_front();
  }
  if (!ended_) takeChunk(*c);
  spareChunks_.push_back(c);
}

void Engine::drainChunks() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(parseMutex_);
      if (parsedInOrder_.empty()) break;
    }
    takeOldestChunk();
  }
  if (open_ != nullptr) {  // lines not handed on (after an end)
    spareChunks_.push_back(open_);
    open_ = nullptr;
  }
}

void Engine::takeChunk(Chunk& c) {
  if (c.noMemory) {
    endProgress();
    std::fprintf(s_.messages, "%s:%lld: error: out of memory for the rows from this line\n",
                 s_.inputName.c_str(), c.lines[0].number);
    ended_ = End::OutOfMemory;
    return;
  }
  const size_t n = columns_.size();
  for (int i = 0; i < c.count && !ended_; ++i) {
    if (stopRequested()) {
      ended_ = End::Interrupted;
      break;
    }
    const size_t k = static_cast<size_t>(i);
    ParsedLine& l = c.lines[k];
    lineNo_ = l.number;
    unended_ = l.unended;
    if (s_.format == Format::Csv) {
      takeCsvRow(l.row, &c.values[k * n], &c.qualities[k * n], &c.lost[k * n]);
    } else if (!l.row.fault.empty()) {
      rowFault(l.row.faultColumn, l.row.fault);
    } else {
      jsonRow(*l.object, std::string_view(c.text.data() + l.begin, l.size));
    }
  }
}

Summary Engine::guardedRun() {
  try {
    return run();
  } catch (const std::bad_alloc&) {
    // Whatever was calculated already stays; a block in flight is collected.
    try {
      endProgress();
      std::fprintf(s_.messages, "%s: error: out of memory\n", s_.inputName.c_str());
      if (Block* last = awaitCalculated()) last->clear();
    } catch (...) {
    }
    sum_.end = End::OutOfMemory;
    return sum_;
  }
}

Summary Engine::run() {
  reader_.stop = s_.stop;
  bool header = false;
  std::string_view line;
  for (;;) {
    if (stopRequested()) {
      ended_ = End::Interrupted;
      break;
    }
    const LineReader::Status st = nextLine(line);
    if (ended_) break;
    if (st == LineReader::Status::Stopped ||
        (stopRequested() && st != LineReader::Status::Line)) {  // a read cut short by the signal is no failure
      ended_ = End::Interrupted;
      break;
    }
    if (st != LineReader::Status::Line) {
      // What the end or the fault comes after is taken first.
      const long long at = lineNo_;
      dispatchChunk();
      drainChunks();
      lineNo_ = at;
      if (ended_) break;
    }
    if (st == LineReader::Status::End) break;
    if (st == LineReader::Status::NoMemory) {
      endProgress();
      std::fprintf(s_.messages, "%s:%lld: error: out of memory for a line of the input\n",
                   s_.inputName.c_str(), lineNo_ + 1);
      ended_ = End::OutOfMemory;
      break;
    }
    if (st == LineReader::Status::ReadFailed) {
      endProgress();
      std::fprintf(s_.messages, "%s: error: reading the input: %s\n", s_.inputName.c_str(),
                   reader_.error().c_str());
      ended_ = End::ReadFailed;
      break;
    }
    if (st == LineReader::Status::TooLong) {
      report(lineNo_, 1, "the line is longer than 1 MiB");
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
    if (lineNo_ == 1 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
    if (allBlank(line)) continue;
    if (header && !parsers_.empty()) {
      queueLine(line);
      if (ended_) break;
      continue;
    }

    std::optional<json> object;
    if (s_.format == Format::Jsonl) {
      std::string fault;
      size_t at = 1;
      parseJsonLine(line, object, at, fault);
      if (!fault.empty()) {
        if (!header) {
          report(lineNo_, at, "the first row is not a JSON object: " + fault);
          ended_ = End::BadInput;
          break;
        }
        rowFault(at, fault);
        if (ended_) break;
        continue;
      }
    }

    if (!header) {
      if (s_.format == Format::Csv) {
        if (unended_) {
          report(lineNo_, line.size() + 1, "the header line has no line end: the input may be cut short");
          ended_ = End::BadInput;
          break;
        }
        // Kept: reading ahead reuses the reader's buffer.
        headerText_.assign(line);
        settleDialect(headerText_);
      }
      const bool ok = s_.format == Format::Csv ? readCsvHeader(headerText_) : readJsonHeader(*object, line);
      if (!ok || !chooseOutputs() || !missingInputs()) {
        ended_ = End::BadInput;
        break;
      }
      header = true;
      lastValue_.assign(columns_.size(), 0.0);
      for (size_t c = 0; c < columns_.size(); ++c) tervin_get(p_, columns_[c].point, &lastValue_[c], nullptr);
      lostCell_.assign(columns_.size(), 0);
      sizeBlocks();
      writeHeader();
      startParsers();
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
    report(lineNo_ + 1, 1, s_.format == Format::Csv ? "the input has no header line"
                                                    : "the input has no row");
    ended_ = End::BadInput;
  }
  drainChunks();  // what is left after an end is dropped
  handOn(true);
  writeFormatted(true);
  if (stopRequested() && (!ended_ || ended_ == End::Done)) ended_ = End::Interrupted;
  flush();
  progress(true);
  endProgress();
  sum_.end = ended_.value_or(End::Done);
  sum_.lastTime = lastRowTime_;
  sum_.seconds = std::chrono::duration<double>(Clock::now() - started_).count();
  return sum_;
}

}  // namespace

std::string summaryLine(const Summary& sum) {
  const auto count = [](long long n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  std::string line = count(sum.rows, "row", "rows") + " replayed, " +
                     count(sum.skipped, "row", "rows") + " skipped, " + count(sum.gaps, "gap", "gaps");
  if (sum.backwards > 0) line += ", " + count(sum.backwards, "row", "rows") + " back in time";
  if (sum.repeated > 0) line += ", " + count(sum.repeated, "timestamp", "timestamps") + " repeated";
  if (!sum.firstTime.empty()) {
    line += ", " + sum.firstTime + " to " + sum.lastTime;
    if (sum.span) line += " (" + spanText(*sum.span) + ")";
  }
  char rate[48];
  std::snprintf(rate, sizeof rate, ", %.0f rows/s", sum.seconds > 0 ? static_cast<double>(sum.rows) / sum.seconds : 0.0);
  return line + rate;
}

Summary replayHistory(tervin_plant* p, Source& in, Sink& out, const Settings& settings) {
  try {
    Engine engine(p, in, out, settings);
    return engine.replay();
  } catch (const std::bad_alloc&) {
    std::fprintf(settings.messages, "%s: error: out of memory for the replay\n", settings.inputName.c_str());
    Summary sum;
    sum.end = End::OutOfMemory;
    return sum;
  }
}

}  // namespace tervin::replay
