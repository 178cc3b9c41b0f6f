// Fuzz target: the replay readers of the tervin command, CSV and JSON lines,
// through the replay engine on the example plant compiled once: headers,
// cells, quality words, gaps, dialects, times and the options that change
// how they are read. The first byte chooses the format and the options; the
// rest is the history. The plant's points are put back before every run, so
// that a run does not depend on the ones before.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"
#include "replay_engine.h"
#include "tervin_plant.h"

namespace {

struct Plant {
  tervin_plant* p = nullptr;
  std::vector<double> values;
  std::vector<int16_t> qualities;
};

Plant& examplePlant() {
  static Plant plant = [] {
    Plant made;
    tervin::fuzz::enterScratchDir();
    namespace fs = std::filesystem;
    fs::create_directories("replay-plant");
    for (const auto& e : fs::directory_iterator(TERVIN_SOURCE_DIR "/examples/plant"))
      if (e.is_regular_file()) fs::copy_file(e.path(), fs::path("replay-plant") / e.path().filename(),
                                             fs::copy_options::overwrite_existing);
    if (tervin_open("replay-plant", &made.p) != TERVIN_OK) std::abort();
    tervin_set_console(made.p, -1);
    if (tervin_compile_mode(made.p, TERVIN_COMPILE_IN_MEMORY) != TERVIN_OK) std::abort();
    tervin_close_listing(made.p);
    // The points in use are all that a replay of the plant can change.
    const int n = tervin_point_count(made.p);
    made.values.resize(static_cast<size_t>(n));
    made.qualities.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) tervin_get(made.p, i + 1, &made.values[i], &made.qualities[i]);
    return made;
  }();
  return plant;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tervin::replay;
  if (size == 0) return 0;
  Plant& plant = examplePlant();
  for (size_t i = 0; i < plant.values.size(); ++i)
    tervin_set(plant.p, static_cast<int>(i) + 1, plant.values[i], plant.qualities[i]);

  const uint8_t pick = data[0];
  Settings s;
  s.format = (pick & 1) != 0 ? Format::Jsonl : Format::Csv;
  s.onError = (pick & 2) != 0 ? OnError::Skip : OnError::Stop;
  s.gaps = (pick & 4) != 0 ? TERVIN_GAPS_BAD : TERVIN_GAPS_HOLD;
  s.allowMissing = (pick & 8) != 0;
  s.ignoreUnknown = (pick & 16) != 0;
  static const BadText kBad[] = {BadText::Error, BadText::Gap, BadText::Bad, BadText::Bad};
  s.badText = kBad[(pick >> 5) & 3];
  if (((pick >> 5) & 3) == 3) s.badWords = {"bad", "shutdown"};
  s.strict = (pick & 0x80) != 0;
  if ((pick & 0x40) != 0 && (pick & 0x20) == 0) s.delimiter = ';';
  s.tasks = {1, 2, 3};
  s.blockRows = 1 + pick % 7;
  s.parseRows = 1 + pick % 5;  // chunks of lines for the parsing threads, borders everywhere
  s.inputName = "fuzz";
  static std::FILE* sink = std::fopen("/dev/null", "w");
  s.messages = sink;
  s.quiet = (pick & 0x10) == 0;

  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  MemorySource in(text, 1 + pick % 61);
  StringSink out(false);
  const Summary sum = replayHistory(plant.p, in, out, s);
  if (sum.rows < 0 || sum.skipped < 0) std::abort();
  return 0;
}
