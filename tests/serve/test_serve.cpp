// Tests of tervin serve: the readers of its inputs, the history ring, and the
// service itself as a child process with real peers: its HTTP API, and a
// Mosquitto broker started on a free loopback port that a client of ours
// watches (plain topics and Sparkplug B payloads, decoded by a wire reader
// of our own written from the field numbers) and that is killed and
// restarted while the service runs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http.h"
#include "live.h"
#include "mqtt.h"
#include "sparkplug_b.pb.h"

extern char** environ;

namespace tervin::serve {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

std::string readText(const fs::path& p);

// ---- readers ------------------------------------------------------------------

TEST(ServeReaders, InputPayloads) {
  struct Case {
    std::string payload;
    bool ok;
    double value;
    int quality;
    int64_t time;
  };
  const Case cases[] = {
      {"42.5", true, 42.5, 0, -1},
      {" -3 ", true, -3, 0, -1},
      {"+1e3", true, 1000, 0, -1},
      {R"({"value": 7, "quality": 8})", true, 7, 8, -1},
      {R"({"value": 7, "time": 1798281729801})", true, 7, 0, 1798281729801},
      {R"({"value": 7, "time": "2026-12-26T10:00:00Z"})", true, 7, 0, 1798279200000},
      {"", false, 0, 0, -1},
      {"nan", false, 0, 0, -1},
      {"inf", false, 0, 0, -1},
      {"12abc", false, 0, 0, -1},
      {R"({"quality": 8})", false, 0, 0, -1},
      {R"({"value": "7"})", false, 0, 0, -1},
      {R"({"value": 7, "quality": 40000})", false, 0, 0, -1},
      {R"({"value": 7, "quality": 1.5})", false, 0, 0, -1},
      {R"({"value": 7, "unit": "t/h"})", false, 0, 0, -1},
      {R"({"value": 7, "time": "yesterday"})", false, 0, 0, -1},
      {"[1,2]", false, 0, 0, -1},
      {std::string("4\0", 2), false, 0, 0, -1},
  };
  for (const Case& c : cases) {
    InputMessage m;
    std::string error;
    EXPECT_EQ(parseInputPayload(c.payload, m, error), c.ok) << c.payload << ": " << error;
    if (!c.ok) {
      EXPECT_FALSE(error.empty()) << c.payload;
      continue;
    }
    EXPECT_EQ(m.value, c.value) << c.payload;
    EXPECT_EQ(m.quality, c.quality) << c.payload;
    EXPECT_EQ(m.timeMs, c.time) << c.payload;
  }
}

TEST(ServeReaders, BrokerAddresses) {
  struct Case {
    std::string url;
    bool ok;
    std::string host;
    int port;
    bool tls;
  };
  const Case cases[] = {
      {"mqtt://127.0.0.1:1884", true, "127.0.0.1", 1884, false},
      {"mqtt://broker.plant", true, "broker.plant", 1883, false},
      {"mqtts://broker.plant", true, "broker.plant", 8883, true},
      {"mqtt://[::1]:1884/", true, "::1", 1884, false},
      {"mqtt://user:secret@broker:1883", false, "", 0, false},  // credentials belong in the file
      {"http://broker:1883", false, "", 0, false},
      {"mqtt://broker:0", false, "", 0, false},
      {"mqtt://broker:70000", false, "", 0, false},
      {"mqtt://broker:", false, "", 0, false},
      {"mqtt://:1883", false, "", 0, false},
  };
  for (const Case& c : cases) {
    MqttSettings s;
    std::string error;
    EXPECT_EQ(parseMqttUrl(c.url, s, error), c.ok) << c.url << ": " << error;
    if (!c.ok) continue;
    EXPECT_EQ(s.host, c.host) << c.url;
    EXPECT_EQ(s.port, c.port) << c.url;
    EXPECT_EQ(s.tls, c.tls) << c.url;
  }
}

TEST(ServeReaders, BrokerSettingsFile) {
  const fs::path dir = fs::temp_directory_path() / ("tervin-mqttcfg-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"# broker of unit 3\nusername = calc\npassword = s3cret word\nkeepalive=60\n", true},
      {"cafile = /etc/ssl/ca.pem\ncertfile = c.pem\nkeyfile = k.pem\ntls_insecure = false\n", true},
      {"username calc\n", false},
      {"colour = blue\n", false},
      {"keepalive = 2\n", false},
      {"tls_insecure = maybe\n", false},
      {"certfile = c.pem\n", false},
  };
  for (const Case& c : cases) {
    const fs::path file = dir / "broker.conf";
    std::ofstream(file) << c.text;
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    MqttSettings s;
    std::string error, warning;
    EXPECT_EQ(readMqttConfig(file.string(), s, error, warning), c.ok) << c.text << error;
    EXPECT_TRUE(warning.empty()) << warning;
    if (c.ok && c.text.find("password") != std::string::npos) {
      EXPECT_EQ(s.username, "calc");
      EXPECT_EQ(s.password, "s3cret word");
      EXPECT_EQ(s.keepalive, 60);
    }
  }
  // A file others can read is taken, with a warning: it may hold a password.
  const fs::path open = dir / "open.conf";
  std::ofstream(open) << "username = calc\n";
  fs::permissions(open, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  MqttSettings s;
  std::string error, warning;
  EXPECT_TRUE(readMqttConfig(open.string(), s, error, warning));
  EXPECT_NE(warning.find("chmod 600"), std::string::npos);
  EXPECT_FALSE(readMqttConfig((dir / "missing.conf").string(), s, error, warning));
  fs::remove_all(dir);
}

TEST(ServeReaders, HistoryTimes) {
  struct Case {
    std::string text;
    bool ok;
    int64_t ms;  // -1: relative to now, checked by age
    int64_t ageMs;
  };
  const Case cases[] = {
      {"1798281729801", true, 1798281729801, 0},
      {"0", true, 0, 0},
      {"2026-12-26T10:00:00Z", true, 1798279200000, 0},
      {"2026-12-26T10:00Z", true, 1798279200000, 0},
      {"2026-12-26T10:00:30", true, 1798279230000, 0},
      {"-90s", true, -1, 90000},
      {"-10m", true, -1, 600000},
      {"-2h", true, -1, 7200000},
      {"-600", true, -1, 600000},
      {"-1e300h", true, 0, 0},  // older than the epoch: everything kept
      {"", false, 0, 0},
      {"-", false, 0, 0},
      {"-5d", false, 0, 0},
      {"-5mm", false, 0, 0},
      {"soon", false, 0, 0},
      {"12.5", false, 0, 0},
      {"2026-13-01T00:00:00Z", false, 0, 0},
      {"2026-12-26T10:00:00+01:00", false, 0, 0},
  };
  for (const Case& c : cases) {
    int64_t ms = -7;
    const int64_t before = nowMs();
    EXPECT_EQ(parseSince(c.text, ms), c.ok) << c.text;
    if (!c.ok) continue;
    if (c.ms >= 0) {
      EXPECT_EQ(ms, c.ms) << c.text;
    } else {
      EXPECT_GE(ms, before - c.ageMs - 1000) << c.text;
      EXPECT_LE(ms, nowMs() - c.ageMs) << c.text;
    }
  }
}

// NCMD: a rebirth request, and writes by alias or by name of any number type.
TEST(ServeReaders, NodeCommands) {
  Layout layout;
  layout.plantPoint = {{"GENMW", 8}, {"MSTEMP", 2}};
  namespace sp = tervin::sparkplug;
  sp::Payload p;
  auto metric = [&](const std::string& name) {
    sp::Payload::Metric* m = p.add_metrics();
    if (!name.empty()) m->set_name(name);
    return m;
  };
  metric("Node Control/Rebirth")->set_boolean_value(true);
  metric("GENMW")->set_double_value(45.5);
  sp::Payload::Metric* byAlias = metric("");
  byAlias->set_alias(2);
  byAlias->set_float_value(540.0f);
  metric("GENMW")->set_int_value(static_cast<uint32_t>(-3));  // Int32 as its bits
  metric("GENMW")->set_boolean_value(true);
  metric("NOSUCH")->set_double_value(1);
  metric("")->set_alias(6000);
  metric("GENMW")->set_string_value("45");
  metric("GENMW")->set_double_value(std::numeric_limits<double>::infinity());
  NodeCommand c;
  ASSERT_TRUE(parseNodeCommand(p.SerializeAsString(), layout, c));
  EXPECT_TRUE(c.rebirth);
  ASSERT_EQ(c.writes.size(), 4u);
  EXPECT_EQ(c.writes[0].first, 8);
  EXPECT_EQ(c.writes[0].second.value, 45.5);
  EXPECT_EQ(c.writes[1].first, 2);
  EXPECT_EQ(c.writes[1].second.value, 540.0);
  EXPECT_EQ(c.writes[2].second.value, -3.0);
  EXPECT_EQ(c.writes[3].second.value, 1.0);
  EXPECT_EQ(c.refused.size(), 4u);

  NodeCommand none;
  EXPECT_FALSE(parseNodeCommand("\xff\xff\xff", layout, none));
  sp::Payload quiet;
  quiet.add_metrics()->set_name("Node Control/Rebirth");
  ASSERT_TRUE(parseNodeCommand(quiet.SerializeAsString(), layout, none));
  EXPECT_FALSE(none.rebirth) << "a rebirth metric without true asks for nothing";
}

// Wrong usage of serve: status 2 and a line naming the option, before any
// plant is opened or port taken.
TEST(ServeCommand, WrongUsage) {
  struct Case {
    std::string args, says;
  };
  const Case cases[] = {
      {"--interval 0", "--interval"},
      {"--interval x", "--interval"},
      {"--history 0", "--history"},
      {"--history 5d", "--history"},
      {"--http nowhere", "--http"},
      {"--http 127.0.0.1:99999", "--http"},
      {"--publish some", "--publish"},
      {"--sparkplug Plant", "--sparkplug"},
      {"--sparkplug Plant/Unit/3", "--sparkplug"},
      {"--mqtt-prefix tervin/#", "--mqtt-prefix"},
      {"--mqtt http://broker:1883", "--mqtt"},
      {"--mqtt mqtt://user:pw@broker:1883", "--mqtt-config"},
      {"--sparkplug Plant/Unit3", "need --mqtt"},
      {"--max-streams 0", "--max-streams"},
  };
  const fs::path err = fs::temp_directory_path() / ("tervin-serve-usage-" + std::to_string(::getpid()));
  for (const Case& c : cases) {
    const std::string cmd = std::string(TERVIN_CLI) + " serve " TERVIN_SOURCE_DIR "/examples/plant " + c.args +
                            " >/dev/null 2>" + err.string();
    const int raw = std::system(cmd.c_str());
    EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 2) << c.args;
    EXPECT_NE(readText(err).find(c.says), std::string::npos) << c.args << ": " << readText(err);
  }
  fs::remove(err);
}

TEST(ServeReaders, UnitsAtTheEndOfPointTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"Main steam pressure at turbine inlet kgf/cm2 g", "kgf/cm2 g"},
      {"Main steam flow t/h", "t/h"},
      {"Oxygen in flue gas at economizer outlet % dry", "% dry"},
      {"Boiler efficiency heat loss method %", "%"},
      {"Generator output MW   ", "MW"},
      {"Generator power factor", ""},
      {"Flue gas mass kg per kg of coal", ""},
      {"XMW", ""},  // a unit must follow a blank
      {"", ""},
  };
  for (const auto& [text, unit] : cases) EXPECT_EQ(unitOfText(text), unit) << text;
}

std::shared_ptr<const Layout> layoutOf(const std::vector<int>& points) {
  auto l = std::make_shared<Layout>();
  for (int p : points) {
    l->column.emplace("P" + std::to_string(p), static_cast<int>(l->points.size()));
    l->points.push_back(PointInfo{p, "P" + std::to_string(p), "", "", true});
  }
  return l;
}

// The ring keeps the last rows, forgets older ones, and carries the history
// of the points two layouts share across a reload.
TEST(ServeRing, KeepsTheLastRowsAndCarriesThemAcrossAReload) {
  Ring ring(layoutOf({1, 2, 3}), 4);
  for (uint64_t s = 1; s <= 6; ++s) {
    const double v[3] = {s * 1.0, s * 10.0, s * 100.0};
    const int16_t q[3] = {0, static_cast<int16_t>(s), 0};
    ring.write(s, static_cast<int64_t>(s) * 1000, v, q);
  }
  EXPECT_EQ(ring.lastScan(), 6u);
  Row row;
  EXPECT_FALSE(ring.read(2, row)) << "overwritten";
  EXPECT_FALSE(ring.read(7, row)) << "not yet written";
  ASSERT_TRUE(ring.read(5, row, {2, 1}));
  EXPECT_EQ(row.timeMs, 5000);
  EXPECT_EQ(row.values, (std::vector<double>{500, 50}));
  EXPECT_EQ(row.qualities, (std::vector<int16_t>{0, 5}));
  EXPECT_GE(ring.firstScan(), 3u);

  // After a reload point 2 is gone and point 4 is new.
  Ring next(layoutOf({3, 4, 1}), 8);
  next.adopt(ring);
  EXPECT_EQ(next.lastScan(), 6u);
  ASSERT_TRUE(next.read(6, row));
  EXPECT_EQ(row.values[0], 600);
  EXPECT_TRUE(std::isnan(row.values[1]));
  EXPECT_EQ(row.values[2], 6);
  EXPECT_FALSE(next.read(2, row));
  EXPECT_EQ(next.bytes(), 8 * ringBytesPerRow(3));
  // The history length at the interval, at least two rows.
  EXPECT_EQ(ringRowsFor(3600, 0.1), 36000u);
  EXPECT_EQ(ringRowsFor(1, 10), 2u);
}

// ---- the service with real peers ---------------------------------------------------

// A free loopback port below the kernel's range of ephemeral ports, so that
// while the broker is down no outgoing connection of a test running beside
// this one can take its port.
int freePort() {
  int low = 32768, high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  const int first = 10000, last = std::max(first + 1000, low);
  std::random_device seed;
  std::uniform_int_distribution<int> pick(first, last - 1);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = pick(seed);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return port;
  }
  return 0;
}

std::string readText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string findProgram(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin"}) {
    const fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return "";
}

// A child process with standard output and error in files.
struct Process {
  pid_t pid = -1;
  void start(const std::vector<std::string>& args, const fs::path& err) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  // Exit status, -signal, or -1000 when it did not end in time (then killed).
  int stop(int sig, std::chrono::seconds limit = 10s) {
    if (pid <= 0) return -1000;
    ::kill(pid, sig);
    const auto until = std::chrono::steady_clock::now() + limit;
    int raw = 0;
    while (std::chrono::steady_clock::now() < until) {
      if (::waitpid(pid, &raw, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
      }
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &raw, 0);
    pid = -1;
    return -1000;
  }
  ~Process() {
    if (pid > 0) stop(SIGKILL);
  }
};

// The HTTP port serve says it listens on, 0 before it says so.
int servedPort(const fs::path& err) {
  const std::string text = readText(err);
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("serving http://127\\.0\\.0\\.1:(\\d+)/"))) return 0;
  return std::stoi(m[1].str());
}

template <typename F>
bool eventually(F f, std::chrono::milliseconds limit = 10000ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

// A Mosquitto broker on a loopback port of its own, without persistence.
struct Broker {
  fs::path dir;
  int port = 0;
  Process process;
  // False when this broker did not come up on the port (another one has it).
  bool start() {
    const fs::path conf = dir / "mosquitto.conf";
    std::ofstream(conf) << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence false\n";
    process.start({findProgram("mosquitto"), "-c", conf.string()}, dir / "broker.err");
    if (process.pid <= 0) return false;
    const bool up = eventually([&] {
      int raw = 0;
      if (::waitpid(process.pid, &raw, WNOHANG) == process.pid) {
        process.pid = -1;
        return true;  // ended: it could not listen
      }
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool listening = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      return listening;
    });
    return up && process.pid > 0;
  }
  void kill() { process.stop(SIGKILL); }
};

// One message as our client received it.
struct Message {
  std::string topic, payload;
  bool retained = false;
};

// A client of the broker that keeps every message of its subscriptions.
class Watcher {
 public:
  explicit Watcher(int port) {
    mosq_ = mosquitto_new(nullptr, true, this);
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
      auto* w = static_cast<Watcher*>(self);
      std::lock_guard<std::mutex> lock(w->mutex_);
      w->messages_.push_back(
          {m->topic, std::string(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen)),
           m->retain});
    });
    mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void*, int rc) {
      if (rc == 0) {
        mosquitto_subscribe(m, nullptr, "tervin/#", 1);
        mosquitto_subscribe(m, nullptr, "spBv1.0/#", 1);
      }
    });
    mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
      static_cast<Watcher*>(self)->subscribed_.fetch_add(1);
    });
    mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
    mosquitto_connect(mosq_, "127.0.0.1", port, 30);
    mosquitto_loop_start(mosq_);
  }
  ~Watcher() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
  }
  // Both subscriptions are in place.
  bool ready() const { return subscribed_.load() >= 2; }
  void publish(const std::string& topic, const std::string& payload) {
    mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false);
  }
  std::vector<Message> messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.clear();
  }
  // Messages on topic, in order.
  std::vector<Message> on(const std::string& topic) {
    std::vector<Message> out;
    for (const Message& m : messages())
      if (m.topic == topic) out.push_back(m);
    return out;
  }

 private:
  mosquitto* mosq_ = nullptr;
  std::atomic<int> subscribed_{0};
  std::mutex mutex_;
  std::vector<Message> messages_;
};

// A Sparkplug B NCMD payload asking for a new birth certificate:
// Payload{metrics: [Metric{name: "Node Control/Rebirth", datatype: 11, boolean_value: true}]}.
std::string rebirthCommand() {
  std::string metric;
  metric += '\x0a';
  metric += static_cast<char>(20);
  metric += "Node Control/Rebirth";
  metric += "\x20\x0b\x70\x01";
  std::string payload = "\x12";
  payload += static_cast<char>(metric.size());
  return payload + metric;
}

// A protobuf message read by field number, as the wire has it.
struct Wire {
  std::multimap<int, uint64_t> varints;
  std::multimap<int, std::string> bytes;
  std::multimap<int, uint64_t> fixed64;
  std::multimap<int, uint32_t> fixed32;
  bool ok = true;

  explicit Wire(const std::string& s) {
    size_t i = 0;
    auto varint = [&](uint64_t& v) {
      v = 0;
      for (int shift = 0; i < s.size() && shift < 64; shift += 7) {
        const auto b = static_cast<unsigned char>(s[i++]);
        v |= static_cast<uint64_t>(b & 0x7f) << shift;
        if ((b & 0x80) == 0) return true;
      }
      return false;
    };
    while (i < s.size() && ok) {
      uint64_t key = 0;
      if (!varint(key)) { ok = false; return; }
      const int field = static_cast<int>(key >> 3);
      switch (key & 7) {
        case 0: {
          uint64_t v = 0;
          ok = varint(v);
          varints.emplace(field, v);
          break;
        }
        case 1: {
          if (i + 8 > s.size()) { ok = false; return; }
          uint64_t v = 0;
          std::memcpy(&v, s.data() + i, 8);
          i += 8;
          fixed64.emplace(field, v);
          break;
        }
        case 2: {
          uint64_t n = 0;
          if (!varint(n) || i + n > s.size()) { ok = false; return; }
          bytes.emplace(field, s.substr(i, n));
          i += n;
          break;
        }
        case 5: {
          if (i + 4 > s.size()) { ok = false; return; }
          uint32_t v = 0;
          std::memcpy(&v, s.data() + i, 4);
          i += 4;
          fixed32.emplace(field, v);
          break;
        }
        default:
          { ok = false; return; }
      }
    }
  }
  uint64_t varint(int field, uint64_t otherwise = ~0ull) const {
    const auto it = varints.find(field);
    return it == varints.end() ? otherwise : it->second;
  }
  std::string text(int field) const {
    const auto it = bytes.find(field);
    return it == bytes.end() ? "" : it->second;
  }
  std::vector<std::string> all(int field) const {
    std::vector<std::string> out;
    for (auto [a, b] = bytes.equal_range(field); a != b; ++a) out.push_back(a->second);
    return out;
  }
};

// A Sparkplug metric decoded from its wire form (Payload.Metric).
struct Metric {
  std::string name;
  uint64_t alias = 0, datatype = 0, timestamp = 0;
  bool isNull = false;
  double doubleValue = NAN;
  uint64_t longValue = 0;
  bool hasBoolean = false, booleanValue = false;
  std::map<std::string, uint64_t> properties;  // key -> int_value (field 3)
};

std::vector<Metric> metricsOf(const std::string& payload, uint64_t* seq = nullptr, uint64_t* timestamp = nullptr) {
  const Wire p(payload);
  EXPECT_TRUE(p.ok);
  if (seq) *seq = p.varint(3);
  if (timestamp) *timestamp = p.varint(1);
  std::vector<Metric> out;
  for (const std::string& m : p.all(2)) {
    const Wire w(m);
    Metric x;
    x.name = w.text(1);
    x.alias = w.varint(2, 0);
    x.timestamp = w.varint(3, 0);
    x.datatype = w.varint(4, 0);
    x.isNull = w.varint(7, 0) != 0;
    if (const auto it = w.fixed64.find(13); it != w.fixed64.end()) std::memcpy(&x.doubleValue, &it->second, 8);
    x.longValue = w.varint(11, 0);
    if (w.varints.count(14)) {
      x.hasBoolean = true;
      x.booleanValue = w.varint(14) != 0;
    }
    const Wire props(w.text(9));
    const auto keys = props.all(1);
    const auto values = props.all(2);
    for (size_t k = 0; k < keys.size() && k < values.size(); ++k) {
      const Wire v(values[k]);
      EXPECT_EQ(v.varint(1), 3u) << "property " << keys[k] << " is an Int32";
      x.properties[keys[k]] = v.varint(3);
    }
    out.push_back(x);
  }
  return out;
}

const Metric* named(const std::vector<Metric>& ms, const std::string& name) {
  for (const Metric& m : ms)
    if (m.name == name) return &m;
  return nullptr;
}
const Metric* aliased(const std::vector<Metric>& ms, uint64_t alias) {
  for (const Metric& m : ms)
    if (m.alias == alias && m.name.empty()) return &m;
  return nullptr;
}

// The example plant served with HTTP on a free port, MQTT to the broker and
// Sparkplug B as group Plant, node Unit3.
class ServeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (findProgram("mosquitto").empty()) GTEST_SKIP() << "no mosquitto broker installed";
    dir_ = fs::temp_directory_path() / ("tervin-serve-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::copy(TERVIN_SOURCE_DIR "/examples/plant", dir_ / "plant", fs::copy_options::recursive);
    std::ofstream(dir_ / "token") << token_ << "\n";
    fs::permissions(dir_ / "token", fs::perms::owner_read | fs::perms::owner_write);
    broker_.dir = dir_;
    for (int attempt = 0; attempt < 5 && broker_.process.pid <= 0; ++attempt) {
      broker_.port = freePort();
      broker_.start();
    }
    ASSERT_GT(broker_.process.pid, 0) << readText(dir_ / "broker.err");
    watcher_ = std::make_unique<Watcher>(broker_.port);
    ASSERT_TRUE(eventually([&] { return watcher_->ready(); })) << "our client did not subscribe";
  }
  void TearDown() override {
    serve_.stop(SIGKILL);
    watcher_.reset();
    broker_.kill();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void startServe(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {TERVIN_CLI, "serve", (dir_ / "plant").string(), "--http",
                                     "127.0.0.1:0", "--interval", "0.1", "--token-file",
                                     (dir_ / "token").string(), "--mqtt",
                                     "mqtt://127.0.0.1:" + std::to_string(broker_.port),
                                     "--sparkplug", "Plant/Unit3"};
    args.insert(args.end(), extra.begin(), extra.end());
    serve_.start(args, dir_ / "serve.err");
    ASSERT_GT(serve_.pid, 0);
    ASSERT_TRUE(eventually([&] { return (port_ = servedPort(dir_ / "serve.err")) > 0; }))
        << readText(dir_ / "serve.err");
    http_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    http_->set_read_timeout(5, 0);
  }

  json get(const std::string& path, int expect = 200) {
    auto r = http_->Get(path.c_str());
    EXPECT_TRUE(r) << path;
    if (!r) return json();
    EXPECT_EQ(r->status, expect) << path << " " << r->body;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json") << path;
    return json::parse(r->body, nullptr, false);
  }
  json status() { return get("/api/status"); }

  // The newest plain result of tag.
  json result(const std::string& tag) {
    const auto ms = watcher_->on("tervin/out/" + tag);
    return ms.empty() ? json() : json::parse(ms.back().payload, nullptr, false);
  }

  // The value and quality word `tervin run` gives HMS with MSTEMP set.
  std::pair<double, int> runWith(const std::string& set) {
    const fs::path out = dir_ / "run.json";
    const std::string cmd = std::string(TERVIN_CLI) + " run " + (dir_ / "plant").string() + " --set " + set +
                            " --show HMS --format json > " + out.string() + " 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    const json j = json::parse(readText(out));
    return {j[0]["value"].get<double>(), j[0]["quality"].get<int>()};
  }

  fs::path dir_;
  Broker broker_;
  std::unique_ptr<Watcher> watcher_;
  Process serve_;
  int port_ = 0;
  std::unique_ptr<httplib::Client> http_;
  const std::string token_ = "serve-test-token-0123456789";
};

TEST_F(ServeFixture, HttpApiAnswersInJsonAndGuardsWrites) {
  startServe();
  ASSERT_TRUE(eventually([&] { return status()["scans"].get<int>() >= 2; }));

  const json points = get("/api/points");
  ASSERT_TRUE(points["points"].is_array());
  bool sawHms = false;
  for (const json& p : points["points"]) {
    if (p["tag"] != "HMS") continue;
    sawHms = true;
    EXPECT_EQ(p["point"], 21);
    EXPECT_EQ(p["unit"], "kcal/kg");
    EXPECT_EQ(p["status"], "good");
    EXPECT_NEAR(p["value"].get<double>(), 829.465332, 1e-6);
  }
  EXPECT_TRUE(sawHms);
  EXPECT_EQ(get("/api/points/GENMW")["value"], 85);

  // Errors: each a status and a JSON body naming what was wrong.
  struct Case {
    std::string method, path, body, auth;
    int status;
    std::string says;
  };
  const std::string bearer = "Bearer " + token_;
  const Case cases[] = {
      {"GET", "/api/points/NOSUCH", "", "", 404, "NOSUCH"},
      {"GET", "/api/nowhere", "", "", 404, "/api/nowhere"},
      {"POST", "/api/points", "{}", "", 405, "not allowed"},
      {"DELETE", "/api/points/GENMW", "", bearer, 405, "not allowed"},
      {"GET", "/api/history", "", "", 400, "tags"},
      {"GET", "/api/history?tags=HMS,NOSUCH", "", "", 404, "NOSUCH"},
      {"GET", "/api/history?tags=HMS&since=soon", "", "", 400, "since"},
      {"GET", "/api/history?tags=HMS,", "", "", 400, "empty tag"},
      {"PUT", "/api/points/GENMW", R"({"value": 50})", "", 401, "Authorization"},
      {"PUT", "/api/points/GENMW", R"({"value": 50})", "Bearer wrong-token-0123456789", 401, "Authorization"},
      {"PUT", "/api/points/GENMW", R"({"value": 50})", "Basic " + token_, 401, "Authorization"},
      {"PUT", "/api/points/NOSUCH", R"({"value": 50})", bearer, 404, "NOSUCH"},
      {"PUT", "/api/points/GENMW", "fifty", bearer, 400, "JSON"},
      {"PUT", "/api/points/GENMW", R"({"value": "50"})", bearer, 400, "value"},
      {"PUT", "/api/points/GENMW", R"({"value": 50, "quality": 99999})", bearer, 400, "quality"},
      {"PUT", "/api/points/GENMW", R"({"value": 50, "colour": 1})", bearer, 400, "colour"},
      {"PUT", "/api/points/GENMW", std::string(70000, ' ') + "1", bearer, 413, "larger"},
  };
  for (const Case& c : cases) {
    httplib::Headers headers;
    if (!c.auth.empty()) headers.emplace("Authorization", c.auth);
    httplib::Result r = c.method == "GET"    ? http_->Get(c.path.c_str(), headers)
                        : c.method == "PUT"  ? http_->Put(c.path.c_str(), headers, c.body, "application/json")
                        : c.method == "POST" ? http_->Post(c.path.c_str(), headers, c.body, "application/json")
                                             : http_->Delete(c.path.c_str(), headers);
    ASSERT_TRUE(r) << c.method << " " << c.path;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path << " " << r->body;
    const json body = json::parse(r->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << c.method << " " << c.path << ": " << r->body;
    EXPECT_NE(body.value("error", "").find(c.says), std::string::npos) << c.path << " " << r->body;
  }
  // A header block over the limit costs that request, not the service.
  httplib::Headers huge = {{"X-Filler", std::string(20000, 'x')}};
  auto big = http_->Get("/api/points", huge);
  EXPECT_TRUE(!big || big->status >= 400);

  // A write with the token is taken at the next scan: HMS follows MSTEMP.
  httplib::Headers auth = {{"Authorization", bearer}};
  auto put = http_->Put("/api/points/MSTEMP", auth, R"({"value": 545, "quality": 8})", "application/json");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 202) << put->body;
  const auto expected = runWith("MSTEMP=545:8");
  ASSERT_TRUE(eventually([&] { return get("/api/points/HMS")["quality"] == expected.second; }));
  EXPECT_EQ(get("/api/points/HMS")["value"].get<double>(), expected.first);

  // The history holds the scans before and after, the quality with them.
  const json h = get("/api/history?tags=HMS,MSTEMP&since=-1m");
  ASSERT_GE(h["time"].size(), 3u);
  EXPECT_EQ(h["values"]["HMS"].size(), h["time"].size());
  EXPECT_EQ(h["qualities"]["HMS"].front(), 0);
  EXPECT_EQ(h["qualities"]["HMS"].back(), expected.second);
  EXPECT_EQ(h["values"]["MSTEMP"].back(), 545);
  EXPECT_EQ(get("/api/history?tags=HMS&since=" + std::to_string(nowMs() + 60000))["time"].size(), 0u);

  EXPECT_TRUE(get("/api/diagnostics")["compile"].is_array());
  EXPECT_EQ(serve_.stop(SIGTERM), 143) << readText(dir_ / "serve.err");
}

// A division by zero that only a run-time input brings (MSFLOW set to 0
// through PUT) is served with its statement's place, counted per scan as one
// record, and announced on the event stream; setting the input back stops
// the count.
TEST_F(ServeFixture, RunTimeDiagnosticsFollowTheScans) {
  startServe();
  if (HasFatalFailure()) return;
  auto divisions = [&]() -> json {
    const json d = get("/api/diagnostics");
    EXPECT_TRUE(d["compile"].is_array());
    EXPECT_TRUE(d["run"].is_array()) << d.dump();
    json found = json::array();
    for (const json& r : d["run"])
      if (r.value("code", "") == "division-by-zero") found.push_back(r);
    return found;
  };
  ASSERT_TRUE(eventually([&] { return status()["scans"].get<int>() >= 2; }));
  EXPECT_EQ(divisions().size(), 0u) << "no division fails while MSFLOW has its value";

  // The event stream, read on a thread of its own until it names the failure.
  std::mutex mutex;
  std::string stream;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10, 0);
    c.Get("/api/events", [&](const char* data, size_t n) {
      std::lock_guard<std::mutex> lock(mutex);
      stream.append(data, n);
      return !done.load() && stream.find("division-by-zero") == std::string::npos;
    });
  });
  struct Join {  // on every way out of the test, the stream's next event ends it
    std::atomic<bool>& done;
    std::thread& thread;
    ~Join() {
      done = true;
      if (thread.joinable()) thread.join();
    }
  } join{done, reader};
  const auto streamed = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return stream;
  };
  ASSERT_TRUE(eventually([&] { return streamed().find("event: scan") != std::string::npos; }));

  const double flow = get("/api/points/MSFLOW")["value"].get<double>();
  httplib::Headers auth = {{"Authorization", "Bearer " + token_}};
  auto put = http_->Put("/api/points/MSFLOW", auth, R"({"value": 0})", "application/json");
  ASSERT_TRUE(put);
  ASSERT_EQ(put->status, 202) << put->body;
  ASSERT_TRUE(eventually([&] { return divisions().size() == 1 && divisions()[0]["count"].get<int>() >= 3; }))
      << get("/api/diagnostics").dump();
  const json r = divisions()[0];
  EXPECT_EQ(r["file"], "fluegas.frm");
  EXPECT_EQ(r["line"], 17);  // RADLOSS = RADDES * (MCR / MSFLOW) ** 0.5
  EXPECT_EQ(r["column"], 27);
  EXPECT_EQ(r["severity"], "error");
  EXPECT_EQ(r["task"], 2);
  EXPECT_EQ(r["symbol"], "RADLOSS");
  EXPECT_NE(r["text"].get<std::string>().find("MSFLOW is 0"), std::string::npos) << r.dump();
  EXPECT_LE(r["first_scan"].get<int>(), r["last_scan"].get<int>());
  EXPECT_LE(r["last_scan"].get<int>(), status()["scans"].get<int>());
  EXPECT_LE(r["first_time"].get<int64_t>(), r["last_time"].get<int64_t>());
  // Every scan since counts, in the one record.
  EXPECT_EQ(r["count"].get<int64_t>(), r["last_scan"].get<int64_t>() - r["first_scan"].get<int64_t>() + 1);

  ASSERT_TRUE(eventually([&] { return streamed().find("division-by-zero") != std::string::npos; }));
  {
    const std::string s = streamed();
    const size_t at = s.find("event: runtime");
    ASSERT_NE(at, std::string::npos) << s.substr(0, 2000);
    const size_t data = s.find("data: ", at);
    const json e = json::parse(s.substr(data + 6, s.find('\n', data) - data - 6), nullptr, false);
    ASSERT_TRUE(e.is_object()) << s.substr(at, 600);
    EXPECT_GE(e["statements"].get<int>(), 1);
    ASSERT_FALSE(e["changed"].empty());
    EXPECT_EQ(e["changed"][0]["line"], 17);
  }
  done = true;
  reader.join();

  // MSFLOW back: the record stays, its count stops.
  put = http_->Put("/api/points/MSFLOW", auth, json{{"value", flow}}.dump(), "application/json");
  ASSERT_TRUE(put);
  const int at = status()["scans"].get<int>();
  ASSERT_TRUE(eventually([&] { return status()["scans"].get<int>() >= at + 3; }));
  const int64_t count = divisions()[0]["count"].get<int64_t>();
  const int later = status()["scans"].get<int>();
  ASSERT_TRUE(eventually([&] { return status()["scans"].get<int>() >= later + 3; }));
  EXPECT_EQ(divisions()[0]["count"].get<int64_t>(), count);
  EXPECT_EQ(divisions().size(), 1u);
  EXPECT_EQ(serve_.stop(SIGTERM), 143) << readText(dir_ / "serve.err");
}

// Clients that stall (an event stream never read, a request never finished)
// hold their own connections and nothing else: the scans keep their rate and
// other clients are answered.
TEST_F(ServeFixture, StalledClientsCostTheirConnectionOnly) {
  startServe();
  std::vector<int> sockets;
  auto open = [&](const std::string& send) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0)
        << std::strerror(errno) << "\n" << readText(dir_ / "serve.err");
    ASSERT_EQ(::send(fd, send.data(), send.size(), 0), static_cast<ssize_t>(send.size()));
    sockets.push_back(fd);
  };
  for (int i = 0; i < 20; ++i) open("GET /api/events HTTP/1.1\r\nHost: plant\r\n\r\n");
  for (int i = 0; i < 5; ++i) open("GET /api/poi");
  const int before = status()["scans"];
  std::this_thread::sleep_for(2s);
  const json points = get("/api/points");
  EXPECT_TRUE(points["points"].is_array());
  const json s = status();
  EXPECT_GE(s["scans"].get<int>() - before, 5) << s.dump();
  EXPECT_GE(s["streams"].get<int>(), 20);
  for (int fd : sockets) ::close(fd);
  EXPECT_EQ(serve_.stop(SIGTERM), 143);
}

TEST_F(ServeFixture, ReadOnlyWithoutATokenFile) {
  if (HasFatalFailure() || IsSkipped()) return;
  std::vector<std::string> args = {TERVIN_CLI, "serve", (dir_ / "plant").string(), "--http", "127.0.0.1:0",
                                   "--interval", "0.1"};
  serve_.start(args, dir_ / "serve.err");
  int port = 0;
  ASSERT_TRUE(eventually([&] { return (port = servedPort(dir_ / "serve.err")) > 0; }));
  httplib::Client c("127.0.0.1", port);
  auto r = c.Put("/api/points/GENMW", {{"Authorization", "Bearer anything-at-all-0123"}}, R"({"value": 1})",
                 "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_NE(r->body.find("read-only"), std::string::npos);
  EXPECT_EQ(serve_.stop(SIGINT), 130);
}

// Inputs over MQTT reach the results of the next scan, plain and as
// Sparkplug B, with the quality word carried through.
TEST_F(ServeFixture, MqttInputsReachThePublishedResults) {
  startServe();
  // The birth certificate: every result with name, alias, type and quality.
  ASSERT_TRUE(eventually([&] { return !watcher_->on("spBv1.0/Plant/NBIRTH/Unit3").empty(); }))
      << readText(dir_ / "serve.err");
  uint64_t seq = 99;
  const auto birth = metricsOf(watcher_->on("spBv1.0/Plant/NBIRTH/Unit3").front().payload, &seq);
  EXPECT_EQ(seq, 0u);
  ASSERT_NE(named(birth, "bdSeq"), nullptr);
  EXPECT_EQ(named(birth, "bdSeq")->datatype, 8u);
  const uint64_t bdSeq = named(birth, "bdSeq")->longValue;
  ASSERT_NE(named(birth, "Node Control/Rebirth"), nullptr);
  EXPECT_EQ(named(birth, "Node Control/Rebirth")->datatype, 11u);
  const Metric* hms = named(birth, "HMS");
  ASSERT_NE(hms, nullptr);
  EXPECT_EQ(hms->alias, 21u);
  EXPECT_EQ(hms->datatype, 10u);
  EXPECT_EQ(hms->doubleValue, 829.46533203125);
  EXPECT_EQ(hms->properties.at("Quality"), 192u);
  EXPECT_EQ(hms->properties.at("QualityWord"), 0u);
  EXPECT_EQ(named(birth, "MSPRES"), nullptr) << "inputs are not results";

  // Plain topics: the retained results.
  ASSERT_TRUE(eventually([&] { return result("HMS").is_object(); }));
  EXPECT_EQ(result("HMS")["quality"], 0);

  // An input with a quality word: HMS is computed from it at the next scan.
  const auto expected = runWith("MSTEMP=545:8");
  watcher_->publish("tervin/in/MSTEMP", R"({"value": 545, "quality": 8})");
  ASSERT_TRUE(eventually([&] { return result("HMS")["quality"] == expected.second; }))
      << result("HMS").dump() << readText(dir_ / "serve.err");
  EXPECT_EQ(result("HMS")["value"].get<double>(), expected.first);
  EXPECT_EQ(result("HMS")["status"], "bad(8)");

  // The same change in Sparkplug: NDATA by alias, quality 0 (bad) and the word.
  const Metric* changed = nullptr;
  std::vector<Metric> data;
  ASSERT_TRUE(eventually([&] {
    for (const Message& m : watcher_->on("spBv1.0/Plant/NDATA/Unit3")) {
      data = metricsOf(m.payload);
      if ((changed = aliased(data, 21)) != nullptr && changed->properties.count("QualityWord") &&
          changed->properties.at("QualityWord") == 8)
        return true;
    }
    return false;
  }));
  EXPECT_EQ(changed->properties.at("Quality"), 0u);
  EXPECT_EQ(changed->doubleValue, expected.first);
  EXPECT_GT(changed->timestamp, 0u);

  // Sequence numbers run on by one from the birth.
  uint64_t previous = 0;
  for (const Message& m : watcher_->on("spBv1.0/Plant/NDATA/Unit3")) {
    uint64_t s = 0;
    metricsOf(m.payload, &s);
    EXPECT_EQ(s, (previous + 1) % 256);
    previous = s;
  }

  // A plain number is an input with quality 0; malformed ones are refused
  // and counted, the service goes on.
  watcher_->publish("tervin/in/MSTEMP", "538");
  watcher_->publish("tervin/in/MSTEMP", "hot");
  watcher_->publish("tervin/in/NOSUCH", "1");
  ASSERT_TRUE(eventually([&] { return result("HMS")["quality"] == 0; }));
  EXPECT_EQ(result("HMS")["value"].get<double>(), 829.46533203125);
  ASSERT_TRUE(eventually([&] { return status()["mqtt"]["rejected"].get<int>() >= 2; }));

  // NCMD Rebirth asks for a new birth certificate.
  const size_t births = watcher_->on("spBv1.0/Plant/NBIRTH/Unit3").size();
  watcher_->publish("spBv1.0/Plant/NCMD/Unit3", rebirthCommand());
  ASSERT_TRUE(eventually([&] { return watcher_->on("spBv1.0/Plant/NBIRTH/Unit3").size() > births; }));
  uint64_t rebirthSeq = 9;
  const auto again = metricsOf(watcher_->on("spBv1.0/Plant/NBIRTH/Unit3").back().payload, &rebirthSeq);
  EXPECT_EQ(rebirthSeq, 0u);
  EXPECT_EQ(named(again, "bdSeq")->longValue, bdSeq) << "same session, same bdSeq";

  // A clean stop sends the death certificate of the session itself.
  EXPECT_EQ(serve_.stop(SIGTERM), 143);
  ASSERT_TRUE(eventually([&] { return !watcher_->on("spBv1.0/Plant/NDEATH/Unit3").empty(); }));
  EXPECT_EQ(named(metricsOf(watcher_->on("spBv1.0/Plant/NDEATH/Unit3").back().payload), "bdSeq")->longValue, bdSeq);
}

// --publish all sends every published point after every scan, changed or not.
TEST_F(ServeFixture, PublishAllSendsEveryScan) {
  startServe({"--publish", "all", "--publish-tags", "MSPRES,HMS"});
  ASSERT_TRUE(eventually([&] { return watcher_->on("tervin/out/MSPRES").size() >= 10; }))
      << readText(dir_ / "serve.err");
  EXPECT_TRUE(watcher_->on("tervin/out/HFW").empty());
  EXPECT_EQ(json::parse(watcher_->on("tervin/out/MSPRES").back().payload)["value"], 100);
  EXPECT_GE(watcher_->on("spBv1.0/Plant/NDATA/Unit3").size(), 5u);
}

// The broker is killed and restarted while the service runs: scans go on at
// their rate, the link comes back with a new session (bdSeq + 1), publishes
// its results again and takes inputs again. When the service itself dies,
// the broker sends its will, the NDEATH of the session.
TEST_F(ServeFixture, BrokerKilledAndRestartedMidRun) {
  startServe({"--publish-tags", "HMS,EFFB,MSTEMP"});
  ASSERT_TRUE(eventually([&] { return !watcher_->on("spBv1.0/Plant/NBIRTH/Unit3").empty(); }));
  const uint64_t bdSeq =
      named(metricsOf(watcher_->on("spBv1.0/Plant/NBIRTH/Unit3").back().payload), "bdSeq")->longValue;
  // --publish-tags chooses the points published, inputs among them.
  const auto birth = metricsOf(watcher_->on("spBv1.0/Plant/NBIRTH/Unit3").back().payload);
  EXPECT_NE(named(birth, "MSTEMP"), nullptr);
  EXPECT_EQ(named(birth, "HFW"), nullptr);

  broker_.kill();
  const int scansBefore = status()["scans"];
  std::this_thread::sleep_for(1500ms);
  const json during = status();
  EXPECT_FALSE(during["mqtt"]["connected"].get<bool>());
  EXPECT_GE(during["scans"].get<int>() - scansBefore, 5) << "scans go on without the broker";

  ASSERT_TRUE(broker_.start()) << readText(dir_ / "broker.err");
  watcher_ = std::make_unique<Watcher>(broker_.port);
  // The link may be back before our client is: like a SCADA host coming
  // online, it asks for a birth certificate once it listens.
  ASSERT_TRUE(eventually([&] { return watcher_->ready() && status()["mqtt"]["connected"].get<bool>(); }, 40000ms))
      << status().dump();
  watcher_->publish("spBv1.0/Plant/NCMD/Unit3", rebirthCommand());
  ASSERT_TRUE(eventually([&] { return !watcher_->on("spBv1.0/Plant/NBIRTH/Unit3").empty(); }))
      << status().dump();
  const auto reborn = metricsOf(watcher_->on("spBv1.0/Plant/NBIRTH/Unit3").back().payload);
  EXPECT_EQ(named(reborn, "bdSeq")->longValue, (bdSeq + 1) % 256);
  EXPECT_GE(status()["mqtt"]["connects"].get<int>(), 2);

  const auto expected = runWith("MSTEMP=550:3");
  watcher_->publish("tervin/in/MSTEMP", R"({"value": 550, "quality": 3})");
  ASSERT_TRUE(eventually([&] {
    for (const Message& m : watcher_->on("spBv1.0/Plant/NDATA/Unit3")) {
      const auto ms = metricsOf(m.payload);
      if (const Metric* x = aliased(ms, 21); x && x->properties.at("QualityWord") == 3u)
        return x->doubleValue == expected.first;
    }
    return false;
  }));
  // (How evenly the scans ran is the benchmark's to measure, not a test's.)

  // The service dies without a word: the broker publishes its will.
  serve_.stop(SIGKILL);
  ASSERT_TRUE(eventually([&] { return !watcher_->on("spBv1.0/Plant/NDEATH/Unit3").empty(); }, 20000ms));
  const auto death = metricsOf(watcher_->on("spBv1.0/Plant/NDEATH/Unit3").back().payload);
  EXPECT_EQ(named(death, "bdSeq")->longValue, (bdSeq + 1) % 256);
}

}  // namespace
}  // namespace tervin::serve
