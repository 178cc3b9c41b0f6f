// What the parts of `tervin serve` share: the options, the live data of the
// scan loop, and the hand-over points between the scan loop, the publisher,
// the HTTP server and the MQTT link. Only the scan loop touches the plant.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "live.h"

namespace tervin::serve {

struct Options {
  std::string dir = ".";
  std::string tasks;
  double interval = 1.0;
  double historySeconds = 3600.0;
  double historyMegabytes = 256.0;
  std::string http = "127.0.0.1:8080";
  std::string tokenFile;
  int maxStreams = 64;
  std::string mqtt;            // mqtt://HOST:PORT, "" for none
  std::string mqttPrefix = "tervin";
  std::string mqttConfig;      // credentials and TLS, key = value lines
  std::string publish = "changed";
  std::string publishTags;
  std::string sparkplug;       // GROUP/NODE, "" for plain topics only
  bool quiet = false;
};

// The point values of one scan as the publisher hands them to the MQTT link.
struct Sample {
  int column = 0;
  double value = 0.0;
  int16_t quality = 0;
};

class MqttLink;

// An immutable object handed from one thread to others, swapped whole. The
// lock is held only to copy or swap the pointer (never while the object is
// made or read), so neither side waits longer than that; ThreadSanitizer
// follows it, which it does not for the library's atomic shared_ptr.
template <class T>
class Handover {
 public:
  void store(std::shared_ptr<const T> v) {
    std::lock_guard<std::mutex> lock(mutex_);
    value_.swap(v);
  }
  std::shared_ptr<const T> load() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const T> value_;
};

// One statement's run-time diagnostic as the service shows it: the plant's
// summary row (one per instruction and code, however often it failed) with
// the text and hint of the first occurrence the service saw. Times are those
// of the scans in which the service saw the first and the last occurrence.
struct RunRecord {
  std::string code, file, symbol, text, hint;
  int severity = 0, task = 0, instruction = 0, line = 0, column = 0;
  int64_t count = 0, firstScan = 0, lastScan = 0, firstMs = 0, lastMs = 0;
};

// The run-time diagnostics as the scan loop copied them after a scan in
// which anything was recorded; version counts those copies.
struct RunDiagnostics {
  uint64_t version = 0;
  int64_t occurrences = 0;  // summed counts of the records
  std::vector<RunRecord> records;
};

// The compile diagnostics, as the JSON array of their records.
struct CompileDiagnostics {
  int64_t timeMs = 0;
  std::string list = "[]";
};

// The state every thread of the service reads. The scan loop is the only
// writer of the ring, the layout and the scan figures.
struct Service {
  Options options;
  std::atomic<std::shared_ptr<Ring>> ring;
  InputQueue inputs;
  ScanStats stats;
  EventHub events;
  std::string token;  // bearer token for writes, "" when the API is read-only
  std::string plantName;  // the plant directory's own name, for the page
  int64_t startedMs = 0;

  // Diagnostics: those of the sources, remade after the start-up compile and
  // every reload; those of the calculations, copied by the scan loop after a
  // scan that recorded any (never waiting), and the JSON array of them the
  // publisher makes from each copy. GET /api/diagnostics joins them.
  Handover<CompileDiagnostics> diagnostics;
  Handover<RunDiagnostics> runtime;
  Handover<std::string> runtimeJson;

  // The scan loop tells the publisher of each new scan (never waiting).
  std::mutex scanMutex;
  std::condition_variable scanCv;
  std::atomic<uint64_t> scanned{0};
  std::atomic<bool> stopping{false};

  std::atomic<int> streams{0};  // open event-stream clients
  MqttLink* mqtt = nullptr;

  std::shared_ptr<Ring> currentRing() const { return ring.load(); }
  // The mutex is held by the publisher only to test and enter its wait, so
  // taking it here cannot lose the wake-up and never waits for long.
  void announceScan(uint64_t scan) {
    {
      std::lock_guard<std::mutex> lock(scanMutex);
      scanned.store(scan, std::memory_order_release);
    }
    scanCv.notify_one();
  }
};

}  // namespace tervin::serve
