// The MQTT link of `tervin serve`: one thread that owns the libmosquitto
// client, connects and reconnects with back-off, turns input messages into
// inputs of the next scan and publishes what the publisher offered, plain
// and as Sparkplug B.
#include "mqtt.h"

#include <mosquitto.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "sparkplug_b.pb.h"

namespace tervin::serve {

using json = nlohmann::ordered_json;
namespace sp = tervin::sparkplug;

namespace {

// Sparkplug data types used here.
constexpr uint32_t kInt32 = 3, kUInt64 = 8, kDouble = 10, kBoolean = 11;
// Shared by publishBirth, which announces the metric, and parseNodeCommand, which looks for it; a
// node command sent under any other name is treated as a write to a point.
constexpr const char* kRebirth = "Node Control/Rebirth";
// The pause doubles from here up to kLastBackoff: 0.5, 1, 2, 4, 8, 16, then 30 s.
constexpr auto kFirstBackoff = std::chrono::milliseconds(500);
constexpr auto kLastBackoff = std::chrono::seconds(30);

// A carriage return is stripped only at the end, which is what lets files with CRLF line ends
// parse; blanks inside the text stay.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// The digits must use up the whole text: "30" passes while "30s", " 30" and "" fail. out may
// already hold a new number when this returns false, so callers must not use it then.
bool wholeNumber(const std::string& s, int& out) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

// JSON has no notation for NaN or infinity, so both become null.
json number(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

// Keys and values are two parallel lists matched by position, so each add_keys needs its
// add_values in the same order. A word of 0 gives Quality 192 and QualityWord 0; a word of -5
// gives Quality 0 and QualityWord 4294967291.
void addQuality(sp::Payload::Metric& m, int16_t word) {
  sp::Payload::PropertySet* props = m.mutable_properties();
  props->add_keys("Quality");
  sp::Payload::PropertyValue* q = props->add_values();
  q->set_type(kInt32);
  q->set_int_value(static_cast<uint32_t>(sparkplugQuality(word)));
  props->add_keys("QualityWord");
  sp::Payload::PropertyValue* w = props->add_values();
  w->set_type(kInt32);
  // Signed integers travel as their two's-complement bits.
  w->set_int_value(static_cast<uint32_t>(static_cast<int32_t>(word)));
}

void setValue(sp::Payload::Metric& m, double v) {
  if (std::isnan(v)) m.set_is_null(true);
  else m.set_double_value(v);
}

}  // namespace

// The scheme sets tls and the default port before the rest is checked, so s may be partly changed
// when this returns false; host is written only on success.
bool parseMqttUrl(const std::string& url, MqttSettings& s, std::string& error) {
  std::string rest;
  if (url.rfind("mqtt://", 0) == 0) {
    rest = url.substr(7);
    s.tls = false;
    s.port = 1883;
  } else if (url.rfind("mqtts://", 0) == 0) {
    rest = url.substr(8);
    s.tls = true;
    s.port = 8883;
  } else {
    error = "--mqtt needs mqtt://HOST:PORT or mqtts://HOST:PORT, not '" + url + "'";
    return false;
  }
  // One closing slash is tolerated. Any other path ends up in the host or the port and is refused
  // there.
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.find('@') != std::string::npos) {
    error = "--mqtt takes no credentials: put them in the file of --mqtt-config";
    return false;
  }
  std::string host = rest, port;
  // An IPv6 address has to stand in brackets, since otherwise its last colon would be taken for
  // the one before the port.
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos || (close + 1 < rest.size() && rest[close + 1] != ':')) {
      error = "--mqtt: bad address in '" + url + "'";
      return false;
    }
    // For "[::1]:8884" close is 4, so the host is the 3 characters from 1, "::1", and the port
    // starts at 6.
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) port = rest.substr(close + 2);
  } else if (const size_t colon = rest.rfind(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  // "broker" keeps the default port of the scheme, but "broker:" enters here with an empty port,
  // which wholeNumber refuses.
  if (!port.empty() || (!rest.empty() && rest.back() == ':')) {
    int v = 0;
    if (!wholeNumber(port, v) || v < 1 || v > 65535) {
      error = "--mqtt: bad port in '" + url + "'";
      return false;
    }
    s.port = v;
  }
  if (host.empty() || host.find('/') != std::string::npos) {
    error = "--mqtt: no host in '" + url + "'";
    return false;
  }
  s.host = host;
  return true;
}

// Settings are stored line by line: a repeated key replaces the earlier value, and after an error
// the lines already read remain in s.
bool readMqttConfig(const std::string& path, MqttSettings& s, std::string& error, std::string& warning) {
  std::ifstream in(path);
  if (!in) {
    error = "--mqtt-config: cannot read '" + path + "': " + std::strerror(errno);
    return false;
  }
  // Any permission bit for group or others triggers the warning, so mode 0640 does and 0600 does
  // not. Reading goes on either way.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    warning = "--mqtt-config: '" + path + "' can be read by others; it may hold a password (chmod 600)";
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    const std::string t = trim(line);
    // '#' opens a comment only as the first character of a line; inside a value, such as a
    // password, it is kept.
    if (t.empty() || t[0] == '#') continue;
    // Only the first '=' separates, so "password = a=b" yields the value "a=b".
    const size_t eq = t.find('=');
    if (eq == std::string::npos) {
      error = path + ":" + std::to_string(n) + ": expected key = value";
      return false;
    }
    const std::string key = trim(std::string_view(t).substr(0, eq));
    const std::string value = trim(std::string_view(t).substr(eq + 1));
    if (key == "username") s.username = value;
    else if (key == "password") s.password = value;
    else if (key == "client_id") s.clientId = value;
    else if (key == "cafile") s.cafile = value;
    else if (key == "capath") s.capath = value;
    else if (key == "certfile") s.certfile = value;
    else if (key == "keyfile") s.keyfile = value;
    else if (key == "tls_insecure") {
      if (value != "true" && value != "false") {
        error = path + ":" + std::to_string(n) + ": tls_insecure must be true or false";
        return false;
      }
      s.tlsInsecure = value == "true";
    } else if (key == "keepalive") {
      // MQTT carries the keep-alive in 16 bits, hence the upper limit.
      if (!wholeNumber(value, s.keepalive) || s.keepalive < 5 || s.keepalive > 65535) {
        error = path + ":" + std::to_string(n) + ": keepalive must be 5..65535 seconds";
        return false;
      }
    } else {
      error = path + ":" + std::to_string(n) + ": unknown key '" + key + "'";
      return false;
    }
  }
  if (s.certfile.empty() != s.keyfile.empty()) {
    error = path + ": certfile and keyfile go together";
    return false;
  }
  return true;
}

// Tries a bare number first and a JSON object second. Since out is reset at the start, members
// that are left out mean quality 0 and timeMs -1.
bool parseInputPayload(std::string_view payload, InputMessage& out, std::string& error) {
  out = InputMessage{};
  const std::string text = trim(payload);
  double v = 0;
  // std::from_chars accepts no leading plus sign, so one is stepped over: "+3.5" reads as 3.5.
  const char* begin = text.data() + (!text.empty() && text[0] == '+' ? 1 : 0);
  if (const auto [end, ec] = std::from_chars(begin, text.data() + text.size(), v);
      !text.empty() && ec == std::errc() && end == text.data() + text.size()) {
    // std::from_chars also understands "inf" and "nan", so a payload can get this far without
    // being a usable number.
    if (!std::isfinite(v)) {
      error = "the value must be finite";
      return false;
    }
    out.value = v;
    return true;
  }
  // With exceptions switched off, bad JSON comes back as a discarded value, which the next test
  // catches.
  const json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    error = "expected a number or {\"value\": .., \"quality\": .., \"time\": ..}";
    return false;
  }
  // Ignoring a misspelt "qualty" would leave the quality at 0, which means good, so the whole
  // message is refused.
  for (const auto& [key, _] : j.items()) {
    if (key != "value" && key != "quality" && key != "time") {
      error = "unknown member '" + key + "'";
      return false;
    }
  }
  // j is const, and operator[] on a const object must not be used with a key that is absent;
  // contains has to come first, here and for the optional members.
  if (!j.contains("value") || !j["value"].is_number() || !std::isfinite(j["value"].get<double>())) {
    error = "'value' must be a finite number";
    return false;
  }
  out.value = j["value"].get<double>();
  if (j.contains("quality")) {
    const json& q = j["quality"];
    // The range is tested on the 64-bit number because the cast below would turn 40000 into
    // -25536.
    if (!q.is_number_integer() || q.get<int64_t>() < -32768 || q.get<int64_t>() > 32767) {
      error = "'quality' must be a whole number -32768..32767";
      return false;
    }
    out.quality = static_cast<int16_t>(q.get<int64_t>());
  }
  if (j.contains("time")) {
    const json& t = j["time"];
    // Negative times are refused, which keeps -1 free to mean that no time was given.
    if (t.is_number_integer() && t.get<int64_t>() >= 0) {
      out.timeMs = t.get<int64_t>();
    } else if (t.is_string()) {
      std::tm tm{};
      int sec = 0;
      const std::string s = t.get<std::string>();
      if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                      &tm.tm_hour, &tm.tm_min, &sec) != 6) {
        error = "'time' must be ms since 1970 or an ISO time such as 2026-12-26T10:00:00Z";
        return false;
      }
      // std::tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11.
      tm.tm_year -= 1900;
      tm.tm_mon -= 1;
      tm.tm_sec = sec;
      // timegm reads the fields as UTC, whatever time zone the host is set to;
      // 1970-01-02T00:00:00Z gives 86400 s, thus 86400000 ms.
      out.timeMs = static_cast<int64_t>(timegm(&tm)) * 1000;
    } else {
      error = "'time' must be ms since 1970 or an ISO time such as 2026-12-26T10:00:00Z";
      return false;
    }
  }
  return true;
}

// One bad metric does not spoil the command: it is noted in refused and the remaining ones are
// still read. Only bytes that do not parse as a payload make the result false.
bool parseNodeCommand(std::string_view payload, const Layout& layout, NodeCommand& out) {
  out = NodeCommand{};
  sp::Payload p;
  // ParseFromArray takes an int, so the size must be checked before the cast narrows it.
  if (payload.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      !p.ParseFromArray(payload.data(), static_cast<int>(payload.size())))
    return false;
  for (const sp::Payload::Metric& m : p.metrics()) {
    // Handled before the point lookup, as this metric names no point. A value of false is accepted
    // and does nothing.
    if (m.name() == kRebirth) {
      if (m.has_boolean_value() && m.boolean_value()) out.rebirth = true;
      continue;
    }
    // 0 stands for no point found. An alias takes precedence: when it is out of range the name is
    // not tried.
    int point = 0;
    if (m.has_alias()) {
      if (m.alias() >= 1 && m.alias() <= 5000) point = static_cast<int>(m.alias());
    } else if (const auto it = layout.plantPoint.find(m.name()); it != layout.plantPoint.end()) {
      point = it->second;
    }
    if (point == 0) {
      out.refused.push_back("no point for metric '" + m.name() + "'");
      continue;
    }
    InputMessage im;
    // The integer fields are unsigned in the message, so negative numbers arrive as two's
    // complement; the cast brings 4294967295 back as -1.
    if (m.has_double_value()) im.value = m.double_value();
    else if (m.has_float_value()) im.value = m.float_value();
    else if (m.has_int_value()) im.value = static_cast<int32_t>(m.int_value());
    else if (m.has_long_value()) im.value = static_cast<double>(static_cast<int64_t>(m.long_value()));
    else if (m.has_boolean_value()) im.value = m.boolean_value() ? 1.0 : 0.0;
    else {
      out.refused.push_back("metric '" + m.name() + "' has no number");
      continue;
    }
    if (!std::isfinite(im.value)) {
      out.refused.push_back("metric '" + m.name() + "' is not finite");
      continue;
    }
    // im keeps quality 0 and timeMs -1, so these writes count as good and skip the stale check in
    // takeInput.
    out.writes.emplace_back(point, im);
  }
  return true;
}

// Three groups of state with different rules: the offered row passes from the publisher to the
// link under mutex; the session state is touched only by run() and by the callbacks that
// mosquitto_loop calls on the same thread; the atomics and the texts under errorMutex let status()
// read while the link works.
struct MqttLink::Impl {
  Service& service;
  MqttSettings settings;
  std::string prefix, group, node;
  // publishAll makes offer() mark every column on each row, changed or not; which columns go out
  // is still decided by choosePublished().
  bool sparkplug = false, publishAll = false;
  std::vector<std::string> publishTags;  // empty: the points formulas write

  mosquitto* mosq = nullptr;
  std::thread thread;
  std::atomic<bool> stopRequested{false};

  // What the publisher offered, newest values (guarded by mutex).
  std::mutex mutex;
  std::shared_ptr<const Layout> offeredLayout;
  Row offered;
  // One flag per column, paired with dirtyList: a column is in the list exactly when its flag is
  // set. Both must be changed together under mutex, or a column would be sent twice or no longer
  // be marked.
  std::vector<char> dirty;
  std::vector<int> dirtyList;

  // State of the link thread alone.
  bool connected = false, sessionUp = false, birthNeeded = true;
  // Both wrap at 256. bdSeq stays fixed during a session so that birth and death match; seq
  // restarts at 0 with each birth.
  uint64_t bdSeq = 0, seq = 0;
  // published and the rows in current are indexed by the columns of this layout, so it is replaced
  // only in flush(), together with them.
  std::shared_ptr<const Layout> sentLayout;
  std::vector<char> published;  // per column of sentLayout
  Row current;
  // Newest time taken per point; it outlives reconnects, which is when old retained messages turn
  // up again.
  std::unordered_map<int, int64_t> lastInputTime;
  std::chrono::steady_clock::duration backoff = kFirstBackoff;
  // Starts at the epoch of the clock, so the first attempt does not wait.
  std::chrono::steady_clock::time_point nextAttempt{};

  // Figures for the status.
  std::atomic<uint64_t> connects{0}, disconnects{0}, sent{0}, received{0}, rejected{0};
  std::atomic<bool> up{false};
  // Mutable because status() locks it through a const Impl.
  mutable std::mutex errorMutex;
  std::string lastError, lastRejected;

  Impl(Service& s, MqttSettings st) : service(s), settings(std::move(st)) {}

  std::string topicOut(const std::string& tag) const { return prefix + "/out/" + tag; }
  std::string spTopic(const char* type) const { return "spBv1.0/" + group + "/" + type + "/" + node; }

  void setError(const std::string& e) {
    std::lock_guard<std::mutex> lock(errorMutex);
    lastError = e;
  }
  // Returns nothing so that a handler can count the refusal and leave in one statement, as in
  // return reject(..).
  void reject(const std::string& e) {
    rejected.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(errorMutex);
    lastRejected = e;
  }

  // Success means that libmosquitto took the message, not that the broker has received it; sent
  // counts in that sense.
  void publish(const std::string& topic, const std::string& payload, int qos, bool retain) {
    const int rc = mosquitto_publish(mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                     payload.data(), qos, retain);
    if (rc == MOSQ_ERR_SUCCESS) sent.fetch_add(1, std::memory_order_relaxed);
    else setError(std::string("publish: ") + mosquitto_strerror(rc));
  }

  // Serves both as the will and as the message of a clean end. bdSeq tells a subscriber which
  // birth this death belongs to.
  std::string deathPayload() const {
    sp::Payload p;
    p.set_timestamp(static_cast<uint64_t>(nowMs()));
    sp::Payload::Metric* m = p.add_metrics();
    m->set_name("bdSeq");
    m->set_datatype(kUInt64);
    m->set_long_value(bdSeq);
    return p.SerializeAsString();
  }

  // The will travels inside the CONNECT packet, so it must be set before mosquitto_connect, and
  // again for each attempt because bdSeq may have moved on.
  void setWill() {
    if (sparkplug) {
      const std::string death = deathPayload();
      mosquitto_will_set(mosq, spTopic("NDEATH").c_str(), static_cast<int>(death.size()), death.data(), 1, false);
    } else {
      const std::string topic = prefix + "/status";
      // 7 is the length of "offline". The message is retained, so a client that subscribes later
      // still learns the state.
      mosquitto_will_set(mosq, topic.c_str(), 7, "offline", 1, true);
    }
  }

  // Columns of the layout the link publishes.
  void choosePublished() {
    published.assign(sentLayout->points.size(), 0);
    if (publishTags.empty()) {
      for (size_t c = 0; c < sentLayout->points.size(); ++c)
        published[c] = sentLayout->points[c].written ? 1 : 0;
      return;
    }
    // A tag that the layout does not have gives a negative column and is passed over; it is looked
    // up again when a new layout arrives.
    for (const std::string& tag : publishTags)
      if (const int c = sentLayout->columnOf(tag); c >= 0) published[static_cast<size_t>(c)] = 1;
  }

  void publishPlain(size_t c) {
    const PointInfo& info = sentLayout->points[c];
    const double v = current.values[c];
    const int16_t q = current.qualities[c];
    // A good value of 21.5 goes out as value 21.5, quality 0, status "good"; with quality -5 the
    // status reads "bad(-5)".
    const json j = {{"value", number(v)}, {"quality", q},
                    {"status", q == 0 ? "good" : "bad(" + std::to_string(q) + ")"},
                    {"time", current.timeMs}};
    publish(topicOut(info.tag), j.dump(), 0, true);
  }

  // Gives each published metric its name and its alias. publishData sends the alias alone, so a
  // subscriber cannot interpret that data without this message.
  void publishBirth() {
    seq = 0;
    sp::Payload p;
    // A row without a positive time would date the birth to 1970, so the current time stands in.
    p.set_timestamp(static_cast<uint64_t>(current.timeMs > 0 ? current.timeMs : nowMs()));
    p.set_seq(seq);
    sp::Payload::Metric* b = p.add_metrics();
    b->set_name("bdSeq");
    b->set_datatype(kUInt64);
    b->set_long_value(bdSeq);
    sp::Payload::Metric* r = p.add_metrics();
    r->set_name(kRebirth);
    r->set_datatype(kBoolean);
    r->set_boolean_value(false);
    for (size_t c = 0; c < published.size(); ++c) {
      if (!published[c]) continue;
      sp::Payload::Metric* m = p.add_metrics();
      m->set_name(sentLayout->points[c].tag);
      m->set_alias(static_cast<uint64_t>(sentLayout->points[c].point));
      m->set_datatype(kDouble);
      m->set_timestamp(static_cast<uint64_t>(current.timeMs));
      setValue(*m, current.values[c]);
      addQuality(*m, current.qualities[c]);
    }
    publish(spTopic("NBIRTH"), p.SerializeAsString(), 0, false);
  }

  void publishData(const std::vector<int>& cols) {
    sp::Payload p;
    p.set_timestamp(static_cast<uint64_t>(current.timeMs));
    // The first data message after a birth carries 1; after 255 comes 0.
    seq = (seq + 1) % 256;
    p.set_seq(seq);
    for (int c : cols) {
      sp::Payload::Metric* m = p.add_metrics();
      m->set_alias(static_cast<uint64_t>(sentLayout->points[static_cast<size_t>(c)].point));
      m->set_datatype(kDouble);
      m->set_timestamp(static_cast<uint64_t>(current.timeMs));
      setValue(*m, current.values[static_cast<size_t>(c)]);
      addQuality(*m, current.qualities[static_cast<size_t>(c)]);
    }
    publish(spTopic("NDATA"), p.SerializeAsString(), 0, false);
  }

  // Sends what was offered since the last flush.
  void flush() {
    std::vector<int> changed;
    {
      // The lock covers only the copying. Publishing happens after it is released, so offer()
      // never waits for the network.
      std::lock_guard<std::mutex> lock(mutex);
      // Before the first offer there is nothing to announce; birthNeeded stays set, so the birth
      // follows once a row is there.
      if (!offeredLayout) return;
      // Compares pointers, not contents: another layout object may number its columns differently,
      // so the choice of columns is made anew and a new birth is due.
      if (offeredLayout != sentLayout) {
        sentLayout = offeredLayout;
        choosePublished();
        birthNeeded = true;
      }
      if (!birthNeeded && dirtyList.empty()) return;
      current = offered;
      // Swapping with an empty list takes the marks over, and the flags are cleared under the same
      // lock so that the next offer can set them again. A column that changed several times in
      // between is sent once, with its newest value.
      changed.swap(dirtyList);
      for (int c : changed) dirty[static_cast<size_t>(c)] = 0;
    }
    if (birthNeeded) {
      // After a (re)connect or a reload every published value is sent anew:
      // a restarted broker may have lost the retained ones.
      if (sparkplug) publishBirth();
      for (size_t c = 0; c < published.size(); ++c)
        if (published[c]) publishPlain(c);
      // The columns in changed need no extra message, because current already held their values
      // when the birth was sent.
      birthNeeded = false;
      return;
    }
    std::vector<int> cols;
    for (int c : changed)
      if (static_cast<size_t>(c) < published.size() && published[static_cast<size_t>(c)]) cols.push_back(c);
    std::sort(cols.begin(), cols.end());
    // Returning here keeps seq from advancing for changes that touch no published column.
    if (cols.empty()) return;
    if (sparkplug) publishData(cols);
    for (int c : cols) publishPlain(static_cast<size_t>(c));
  }

  // Called from mosquitto_loop when the broker answers. On a refusal connected stays false, so
  // nothing is flushed.
  void onConnect(int rc) {
    if (rc != 0) {
      setError(std::string("the broker refused the connection: ") + mosquitto_connack_string(rc));
      return;
    }
    connected = true;
    sessionUp = true;
    up.store(true);
    connects.fetch_add(1);
    // Reset only once the broker has accepted the session, so one that takes the TCP connection
    // but refuses the client still meets growing pauses.
    backoff = kFirstBackoff;
    // The client uses clean sessions, so the subscriptions must be made again after every connect.
    // '+' matches a single topic level.
    const std::string in = prefix + "/in/+";
    mosquitto_subscribe(mosq, nullptr, in.c_str(), 1);
    if (sparkplug) {
      mosquitto_subscribe(mosq, nullptr, spTopic("NCMD").c_str(), 1);
    } else {
      // Without Sparkplug the will is the offline status (one will a session).
      publish(prefix + "/status", "online", 1, true);
    }
    birthNeeded = true;
  }

  // One lost link can bring two calls, from the library's callback and from run(). sessionUp lets
  // only the first one count it and advance bdSeq.
  void onDisconnect() {
    if (sessionUp) {
      disconnects.fetch_add(1);
      // The next session is a new one: its birth and death carry the next bdSeq.
      bdSeq = (bdSeq + 1) % 256;
    }
    connected = false;
    sessionUp = false;
    up.store(false);
  }

  // Common end of plain and Sparkplug input. Messages without a time skip the check; with 2000 as
  // the last time, 1500 is refused while 2000 is taken again.
  void takeInput(int point, const InputMessage& m) {
    if (m.timeMs >= 0) {
      // A message older than the last one taken for the point (a retained
      // message delivered again after a reconnect) is stale.
      auto [it, fresh] = lastInputTime.try_emplace(point, m.timeMs);
      if (!fresh) {
        if (m.timeMs < it->second) return reject("stale input for point " + std::to_string(point));
        it->second = m.timeMs;
      }
    }
    if (!service.inputs.push(Input{point, m.value, m.quality})) reject("the input queue is full");
  }

  // Runs inside mosquitto_loop on the link thread, which is why it may touch lastInputTime and
  // birthNeeded without a lock.
  void onMessage(const mosquitto_message* msg) {
    received.fetch_add(1, std::memory_order_relaxed);
    const std::string topic = msg->topic != nullptr ? msg->topic : "";
    const std::string_view payload(static_cast<const char*>(msg->payload),
                                   msg->payload != nullptr ? static_cast<size_t>(msg->payloadlen) : 0);
    const std::string in = prefix + "/in/";
    // layout is a reference obtained through ring, so ring is held for as long as layout is used.
    const auto ring = service.currentRing();
    const Layout& layout = ring->layout();
    if (topic.rfind(in, 0) == 0) {
      const std::string tag = topic.substr(in.size());
      const auto it = layout.plantPoint.find(tag);
      if (it == layout.plantPoint.end()) return reject(topic + ": no point has the tag '" + tag + "'");
      InputMessage m;
      std::string error;
      if (!parseInputPayload(payload, m, error)) return reject(topic + ": " + error);
      return takeInput(it->second, m);
    }
    if (sparkplug && topic == spTopic("NCMD")) {
      NodeCommand command;
      if (!parseNodeCommand(payload, layout, command)) return reject(topic + ": not a Sparkplug B payload");
      // Only sets the flag; the birth goes out with the next flush() in run(), outside the
      // callback.
      if (command.rebirth) birthNeeded = true;
      for (const std::string& why : command.refused) reject(topic + ": " + why);
      for (const auto& [point, m] : command.writes) takeInput(point, m);
    }
  }

  void run() {
    using clock = std::chrono::steady_clock;
    while (!stopRequested.load()) {
      // sessionUp is already true while the broker's answer is awaited, which prevents a second
      // connect in that time.
      if (!connected && !sessionUp) {
        // Waits in steps of 20 ms, so a stop request is noticed soon even during a pause of 30 s.
        if (clock::now() < nextAttempt) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          continue;
        }
        setWill();
        const int rc = mosquitto_connect(mosq, settings.host.c_str(), settings.port, settings.keepalive);
        if (rc != MOSQ_ERR_SUCCESS) {
          setError("cannot connect to " + settings.host + ":" + std::to_string(settings.port) + ": " +
                   (rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc)));
          nextAttempt = clock::now() + backoff;
          backoff = std::min<clock::duration>(backoff * 2, kLastBackoff);
          continue;
        }
        sessionUp = true;  // the TCP session is up; CONNACK follows in the loop
        connected = false;
      }
      // Waits up to 20 ms for traffic and runs the callbacks. This also bounds how long an offered
      // row lies idle before flush() gets its turn.
      const int rc = mosquitto_loop(mosq, 20, 1);
      if (rc != MOSQ_ERR_SUCCESS) {
        if (connected) setError(std::string("connection lost: ") + mosquitto_strerror(rc));
        onDisconnect();
        nextAttempt = clock::now() + backoff;
        backoff = std::min<clock::duration>(backoff * 2, kLastBackoff);
        continue;
      }
      // While earlier output is still pending, nothing new is added: changes gather in the dirty
      // list and merge into the newest values instead of queueing up.
      if (connected && !mosquitto_want_write(mosq)) flush();
    }
    if (connected) {
      // A clean end: the death certificate and the offline status are ours
      // to send (the broker sends the will only when the link drops).
      if (sparkplug) publish(spTopic("NDEATH"), deathPayload(), 1, false);
      else publish(prefix + "/status", "offline", 1, true);
      // Gives the last message about 200 ms at most to leave, so a stuck broker cannot hold up the
      // shutdown.
      for (int i = 0; i < 10 && mosquitto_want_write(mosq); ++i) mosquitto_loop(mosq, 20, 1);
      mosquitto_disconnect(mosq);
      // One more pass lets the library send what the disconnect left pending.
      mosquitto_loop(mosq, 20, 1);
    }
  }
};

MqttLink::MqttLink(Service& service, MqttSettings settings)
    : impl_(std::make_unique<Impl>(service, std::move(settings))) {
  const Options& o = service.options;
  impl_->prefix = o.mqttPrefix;
  impl_->publishAll = o.publish == "all";
  if (!o.publishTags.empty()) {
    // Splits at the commas: for "T1,T2" the first round takes 2 characters from 0, the second
    // starts at 3. At the last tag comma is npos, and substr cuts the excessive length to what
    // remains.
    size_t start = 0;
    for (;;) {
      const size_t comma = o.publishTags.find(',', start);
      impl_->publishTags.push_back(o.publishTags.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  if (!o.sparkplug.empty()) {
    // "plant/line1" gives the group "plant" and the node "line1".
    const size_t slash = o.sparkplug.find('/');
    impl_->sparkplug = true;
    impl_->group = o.sparkplug.substr(0, slash);
    impl_->node = o.sparkplug.substr(slash + 1);
  }
}

// The thread works on *impl_, so it must have ended before that is freed; destroying a joinable
// std::thread would also terminate the program.
MqttLink::~MqttLink() { stop(); }

// Credentials, TLS and callbacks are set before the thread starts, because run() connects at once.
void MqttLink::start() {
  Impl& m = *impl_;
  // A null id makes the library generate one, which it allows only with a clean session, the true
  // here. &m comes back to the callbacks as obj.
  m.mosq = mosquitto_new(m.settings.clientId.empty() ? nullptr : m.settings.clientId.c_str(), true, &m);
  if (m.mosq == nullptr) {
    m.setError("cannot create the MQTT client");
    return;
  }
  if (!m.settings.username.empty())
    mosquitto_username_pw_set(m.mosq, m.settings.username.c_str(),
                              m.settings.password.empty() ? nullptr : m.settings.password.c_str());
  if (m.settings.tls) {
    const char* cafile = m.settings.cafile.empty() ? nullptr : m.settings.cafile.c_str();
    // With neither cafile nor capath set, the system's certificate directory is used; a cafile
    // alone leaves capath null.
    const char* capath = m.settings.capath.empty() ? (cafile ? nullptr : "/etc/ssl/certs") : m.settings.capath.c_str();
    const int rc = mosquitto_tls_set(m.mosq, cafile, capath,
                                     m.settings.certfile.empty() ? nullptr : m.settings.certfile.c_str(),
                                     m.settings.keyfile.empty() ? nullptr : m.settings.keyfile.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) m.setError(std::string("TLS: ") + mosquitto_strerror(rc));
    if (m.settings.tlsInsecure) mosquitto_tls_insecure_set(m.mosq, true);
  }
  // The library takes plain C function pointers, so the lambdas capture nothing and reach the link
  // through obj.
  mosquitto_connect_callback_set(m.mosq, [](mosquitto*, void* obj, int rc) {
    static_cast<Impl*>(obj)->onConnect(rc);
  });
  mosquitto_disconnect_callback_set(m.mosq, [](mosquitto*, void* obj, int) {
    static_cast<Impl*>(obj)->onDisconnect();
  });
  mosquitto_message_callback_set(m.mosq, [](mosquitto*, void* obj, const mosquitto_message* msg) {
    static_cast<Impl*>(obj)->onMessage(msg);
  });
  m.thread = std::thread([&m] { m.run(); });
}

// Can be called again, or after a start() that failed, since both steps test their state. The join
// must come first, as run() uses mosq until it returns.
void MqttLink::stop() {
  Impl& m = *impl_;
  if (m.thread.joinable()) {
    m.stopRequested.store(true);
    m.thread.join();
  }
  if (m.mosq != nullptr) {
    mosquitto_destroy(m.mosq);
    m.mosq = nullptr;
  }
}

void MqttLink::offer(const std::shared_ptr<const Layout>& layout, const Row& row,
                     const std::vector<int>& changed) {
  Impl& m = *impl_;
  std::lock_guard<std::mutex> lock(m.mutex);
  // Old column numbers mean nothing in a new layout, so pending marks are dropped; flush() sees
  // the new layout and sends every published column anyway.
  if (layout != m.offeredLayout) {
    m.offeredLayout = layout;
    m.dirty.assign(layout->points.size(), 0);
    m.dirtyList.clear();
  }
  m.offered = row;
  // Ignores columns outside the layout and those already marked, so dirtyList never grows beyond
  // the number of columns.
  auto mark = [&](int c) {
    if (c < 0 || static_cast<size_t>(c) >= m.dirty.size() || m.dirty[static_cast<size_t>(c)]) return;
    m.dirty[static_cast<size_t>(c)] = 1;
    m.dirtyList.push_back(c);
  };
  if (m.publishAll) {
    for (size_t c = 0; c < m.dirty.size(); ++c) mark(static_cast<int>(c));
  } else {
    for (int c : changed) mark(c);
  }
}

// Each counter is read on its own while the link runs, so the figures need not belong to the same
// instant.
json MqttLink::status() const {
  const Impl& m = *impl_;
  json j = {{"broker", m.settings.host + ":" + std::to_string(m.settings.port)},
            {"connected", m.up.load()},
            {"connects", m.connects.load()},
            {"disconnects", m.disconnects.load()},
            {"published", m.sent.load()},
            {"received", m.received.load()},
            {"rejected", m.rejected.load()}};
  std::lock_guard<std::mutex> lock(m.errorMutex);
  j["last_error"] = m.lastError;
  j["last_rejected"] = m.lastRejected;
  if (m.sparkplug) j["sparkplug"] = m.group + "/" + m.node;
  return j;
}

}  // namespace tervin::serve
