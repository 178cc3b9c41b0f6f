// The goals of `tervin serve` under load: the full-size plant (5000 points,
// 7 tasks of 700 instructions) scanned at 10 Hz while 50 event-stream
// clients follow it and 1000 MQTT input messages a second arrive through a
// Mosquitto broker on loopback. Reported: the 99th percentile of the scan
// period against the interval, the resident set at the start and the end of
// the run, and how long an input takes to reach the published results.
// TERVIN_SERVE_BENCH_SECONDS sets the length of the run (default 60; the
// goal is stated over 600).
#include <benchmark/benchmark.h>

#ifdef TERVIN_HAVE_SERVE

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "plants.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Binds to loopback with port 0, so that the kernel picks an unused port, and reads the choice
// back with getsockname. The socket is closed before returning because the broker has to bind the
// port itself.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// Starts args[0], which must be a path since posix_spawn does not search PATH, with its stderr in
// the file err. args is taken by value because argv points into its strings, which must stay alive
// and writable until the spawn. Returns -1 on failure, which stop() accepts.
pid_t spawnWithStderr(std::vector<std::string> args, const std::string& err) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void stop(pid_t pid) {
  // A failed spawn gives -1, and kill() with -1 or 0 would signal a whole set of processes instead
  // of one child.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int raw = 0;
  // Polls for up to 500 * 10 ms = 5 s, so that the process can shut down by itself after SIGTERM.
  for (int i = 0; i < 500 && ::waitpid(pid, &raw, WNOHANG) != pid; ++i) std::this_thread::sleep_for(10ms);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &raw, 0);
}

std::string readText(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The first two fields of statm are the total and the resident size in pages, hence the page size
// factor; the result is in units of 10^6 bytes. If the file cannot be read the result is 0.
double rssMegabytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  unsigned long size = 0, resident = 0;
  in >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

std::string findBroker() {
  for (const char* p : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto", "/usr/local/sbin/mosquitto"})
    if (::access(p, X_OK) == 0) return p;
  return "";
}

void BM_ServeUnderLoad(benchmark::State& state) {
  const std::string broker = findBroker();
  if (broker.empty()) {
    state.SkipWithError("no mosquitto broker installed");
    return;
  }
  const char* env = std::getenv("TERVIN_SERVE_BENCH_SECONDS");
  // Text that is not a number reads as 0 and so gives the 10 s minimum.
  const double seconds = env != nullptr ? std::max(10.0, std::atof(env)) : 60.0;
  // Must agree with the --interval argument given to serve below, since the p99 percentage is
  // computed from this constant.
  constexpr double kInterval = 0.1;
  constexpr int kStreams = 50, kMessagesPerSecond = 1000;

  for (auto _ : state) {
    tervin::bench::PlantDir dir;
    tervin::bench::writeFullPlant(dir);
    const int mqttPort = freePort();
    // The temporary stream is closed at the end of this statement, so the configuration is
    // completely written before the broker starts.
    std::ofstream(dir.path() + "/mosquitto.conf")
        << "listener " << mqttPort << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
        << "max_queued_messages 100000\n";
    const pid_t brokerPid = spawnWithStderr({broker, "-c", dir.path() + "/mosquitto.conf"}, dir.path() + "/broker.err");
    std::this_thread::sleep_for(300ms);
    // HTTP port 0 leaves the choice to serve, which is why the port is then searched for in its
    // stderr. The stream limit of 64 has to stay above kStreams.
    const pid_t servePid = spawnWithStderr(
        {TERVIN_CLI, "serve", dir.path(), "--http", "127.0.0.1:0", "--interval", "0.1", "--history", "10m",
         "--max-streams", "64", "--mqtt", "mqtt://127.0.0.1:" + std::to_string(mqttPort), "--quiet"},
        dir.path() + "/serve.err");
    int httpPort = 0;
    const std::regex url("serving http://127\\.0\\.0\\.1:(\\d+)/");
    // Waits at most about 300 * 50 ms = 15 s for the line that announces the port, rereading the
    // whole file on each turn.
    for (int i = 0; i < 300 && httpPort == 0; ++i) {
      std::smatch m;
      // The text needs a name of its own because the match m refers into it when m[1] is read.
      const std::string err = readText(dir.path() + "/serve.err");
      if (std::regex_search(err, m, url)) httpPort = std::stoi(m[1]);
      else std::this_thread::sleep_for(50ms);
    }
    if (httpPort == 0) {
      state.SkipWithError(("serve did not start: " + readText(dir.path() + "/serve.err")).c_str());
      stop(servePid);
      stop(brokerPid);
      return;
    }

    std::atomic<bool> done{false};
    // 50 clients of the event stream, each reading everything it is sent.
    std::atomic<uint64_t> streamBytes{0};
    std::vector<std::thread> streams;
    for (int i = 0; i < kStreams; ++i) {
      streams.emplace_back([&] {
        httplib::Client c("127.0.0.1", httpPort);
        c.set_read_timeout(5, 0);
        // Get blocks for as long as the stream lasts. Returning false from the receiver cancels
        // it, but done is looked at only when data arrives.
        c.Get("/api/events", [&](const char*, size_t n) {
          streamBytes.fetch_add(n, std::memory_order_relaxed);
          return !done.load();
        });
      });
    }

    // The input load: 1000 messages a second over the inputs of the tasks,
    // and once a second a marker on TAG2001 whose result TAG601 is timed.
    mosquitto_lib_init();
    mosquitto* pub = mosquitto_new(nullptr, true, nullptr);
    mosquitto_connect(pub, "127.0.0.1", mqttPort, 30);
    mosquitto_loop_start(pub);
    // Shared between this thread, which stamps the markers, and the network thread of sub, which
    // runs the callback; the mutex guards all the other fields.
    struct Marker {
      std::mutex mutex;
      Clock::time_point sent{};
      bool waiting = false;
      std::vector<double> latencies;
    } marker;
    mosquitto* sub = mosquitto_new(nullptr, true, &marker);
    mosquitto_message_callback_set(sub, [](mosquitto*, void* obj, const mosquitto_message*) {
      auto* m = static_cast<Marker*>(obj);
      std::lock_guard<std::mutex> lock(m->mutex);
      // The first result after a marker stops the clock, and clearing waiting keeps the following
      // ones from being counted for the same marker.
      if (!m->waiting) return;
      m->latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - m->sent).count());
      m->waiting = false;
    });
    mosquitto_connect(sub, "127.0.0.1", mqttPort, 30);
    mosquitto_subscribe(sub, nullptr, "tervin/out/TAG601", 0);
    mosquitto_loop_start(sub);

    uint64_t sent = 0;
    std::vector<double> rss;
    const auto start = Clock::now();
    auto nextSample = start + 5s;
    // k counts ticks of 10 ms from start.
    for (uint64_t k = 0;; ++k) {
      const auto now = Clock::now();
      if (now - start > std::chrono::duration<double>(seconds)) break;
      // 10 messages every 10 ms.
      for (int j = 0; j < kMessagesPerSecond / 100; ++j) {
        // Cycles through TAG2 to TAG175: message 0 goes to TAG2, message 173 to TAG175 and message
        // 174 to TAG2 again. The payload of TAG2 is then 87 instead of 0, so a tag's value changes
        // from one turn to the next.
        const std::string topic = "tervin/in/TAG" + std::to_string(2 + (sent % 174));
        const std::string payload = std::to_string(static_cast<double>(sent % 1000) * 0.5);
        mosquitto_publish(pub, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0, false);
        ++sent;
      }
      // True at k = 50, 150, 250, that is 0.5 s, 1.5 s and 2.5 s into the run. A marker still
      // unanswered when the next is sent is overwritten and leaves no latency.
      if (k % 100 == 50) {
        std::lock_guard<std::mutex> lock(marker.mutex);
        const std::string payload = std::to_string(k);
        // Time and flag are set before publishing, under the lock, so that even an immediate
        // result finds them in place.
        marker.sent = Clock::now();
        marker.waiting = true;
        mosquitto_publish(pub, nullptr, "tervin/in/TAG2001", static_cast<int>(payload.size()), payload.data(), 0, false);
      }
      if (now >= nextSample) {
        rss.push_back(rssMegabytes(servePid));
        nextSample += 5s;
      }
      // The deadline is computed from start and not from the present time, so delays do not add
      // up; after a late tick the following ones run without sleeping until the schedule is met.
      std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * (k + 1)));
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    httplib::Client c("127.0.0.1", httpPort);
    // The figures come from the running process, so they must be fetched before serve is stopped.
    auto r = c.Get("/api/status");
    // With exceptions off, a malformed body gives a discarded value and no reply gives null;
    // neither is an object, so both end in the error below.
    const nlohmann::json status = r ? nlohmann::json::parse(r->body, nullptr, false) : nlohmann::json();
    done.store(true);
    // Stopping serve before the joins closes the event streams, which releases clients still
    // waiting for data.
    stop(servePid);
    for (auto& t : streams) t.join();
    // The forced stop ends the network threads without a prior disconnect. They must be gone
    // before their clients are destroyed.
    mosquitto_loop_stop(pub, true);
    mosquitto_loop_stop(sub, true);
    mosquitto_destroy(pub);
    mosquitto_destroy(sub);
    mosquitto_lib_cleanup();
    stop(brokerPid);

    if (!status.is_object() || !status.contains("period_ms")) {
      state.SkipWithError("no status from serve");
      return;
    }
    const double p99 = status["period_ms"]["p99"].get<double>();
    state.counters["seconds"] = elapsed;
    state.counters["scans"] = status["scans"].get<double>();
    state.counters["period_p50_ms"] = status["period_ms"]["p50"].get<double>();
    state.counters["period_p99_ms"] = p99;
    state.counters["period_max_ms"] = status["period_ms"]["max"].get<double>();
    // The excess over the interval: a p99 of 104 ms against 100 ms gives 4.
    state.counters["p99_over_interval_pct"] = (p99 / (kInterval * 1000) - 1) * 100;
    state.counters["calc_mean_ms"] = status["calculation_ms"]["mean"].get<double>();
    state.counters["overruns"] = status["overruns"].get<double>();
    state.counters["mqtt_in_per_s"] = static_cast<double>(sent) / elapsed;
    state.counters["inputs_taken"] = status["inputs"]["accepted"].get<double>();
    state.counters["stream_MB_per_client"] = static_cast<double>(streamBytes.load()) / kStreams / 1e6;
    // Samples are 5 s apart, the first about 5 s into the run, so a very short run may have too
    // few to show growth.
    if (rss.size() >= 2) {
      state.counters["rss_first_MB"] = rss.front();
      state.counters["rss_last_MB"] = rss.back();
      state.counters["rss_max_MB"] = *std::max_element(rss.begin(), rss.end());
    }
    std::lock_guard<std::mutex> lock(marker.mutex);
    if (!marker.latencies.empty()) {
      std::sort(marker.latencies.begin(), marker.latencies.end());
      // For an even count this is the upper of the two middle values: with 60 latencies, index 30,
      // the 31st.
      state.counters["input_to_result_p50_ms"] = marker.latencies[marker.latencies.size() / 2];
      state.counters["input_to_result_max_ms"] = marker.latencies.back();
    }
  }
}
// One iteration is a whole run. Real time is used because this thread mostly sleeps while the work
// happens in other processes.
BENCHMARK(BM_ServeUnderLoad)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

#endif  // TERVIN_HAVE_SERVE
