// The uncertainty subcommand: the measurement uncertainty of chosen results
// of a plant, from the instrument table of its directory (uncertainty.csv)
// and the sensitivities of the plant's own tasks, as an aligned table, CSV or
// JSON.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "common.h"
#include "csv.h"
#include "points.h"

namespace tervin::cli {

namespace {

// Filled by the option parser and read by uncertaintyOf. An empty string or list here means the
// option was not given, and uncertaintyOf then picks the default, so a new field needs a default
// that cannot be mistaken for a user's choice.
struct UncertaintyOptions {
  std::string dir = ".";
  std::string outputs;
  std::string at;
  std::vector<std::string> sets;
  std::string tasks;
  std::string instruments;
  std::string format = "table";
  bool quiet = false;
};

// One instrument with what it means for one output.
struct InputLine {
  // The tag, value and absolute uncertainties belong to the instrument. The entry, contribution
  // and crossing hold for one instrument and output pair, so the same instrument appears again in
  // each output's block with different figures there.
  int point = 0;
  std::string tag;
  double value = 0.0;
  double systematic = 0.0, random = 0.0;  // absolute, at the value
  tervin_sensitivity_entry entry{};
  // A percentage, not a fraction: the table prints it under a % heading, and the CSV gives the
  // output's own row 100 on the same scale.
  double contribution = 0.0;
  std::string crossing;  // where the step crossed a branch, "" none
};

// The inputs keep the order of the instrument table. The CSV and JSON writers print them in that
// order and in full, while the table filters and sorts pointers to them and leaves the block
// untouched.
struct OutputBlock {
  int point = 0;
  std::string tag, text;
  tervin_uncertainty_result result{};
  std::vector<InputLine> inputs;
};

// Falls back to an empty string when the call fails, so a point without a readable text costs only
// the words after its tag in the table heading.
std::string textOf(const tervin_plant* p, int point) {
  char buf[64] = {};
  return tervin_text(p, point, buf, sizeof buf) == TERVIN_OK ? buf : "";
}

// Dividing by the magnitude keeps the percentage positive for negative readings: u = 2 at value
// -50 gives 4. A zero or non-finite value has no meaningful percentage and yields NaN, which the
// writers receive like any other number.
double relativePercent(double u, double value) {
  return value != 0.0 && std::isfinite(value) ? 100.0 * u / std::fabs(value) : std::nan("");
}

// Aligned columns: numbers right, words left, the last column unpadded.
std::string aligned(const std::vector<std::vector<std::string>>& lines, const std::vector<bool>& right,
                    const std::string& indent) {
  // The first row, the headings, fixes the number of columns. The list must therefore not be
  // empty, no later row may have more cells than the heading, and the right flags must cover each
  // column but the last.
  std::vector<size_t> width(lines.front().size(), 0);
  for (const auto& l : lines)
    for (size_t c = 0; c < l.size(); ++c) width[c] = std::max(width[c], l[c].size());
  std::string out;
  for (const auto& l : lines) {
    std::string text = indent;
    for (size_t c = 0; c < l.size(); ++c) {
      const std::string pad(width[c] - l[c].size(), ' ');
      text += c > 0 ? "  " : "";
      // The test for the last cell comes first, so the right flag of the last column has no
      // effect. In a middle column of width 6, the cell 1.25 becomes two spaces and 1.25 when
      // right is set, or 1.25 and two spaces when it is not. Where the last cell is empty, the
      // padding before it is trimmed below.
      text += c + 1 == l.size() ? l[c] : right[c] ? pad + l[c] : l[c] + pad;
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out += text + "\n";
  }
  return out;
}

std::string table(const std::vector<OutputBlock>& blocks) {
  // The headings go in as an ordinary row, so they count towards the column widths like the data.
  // Each row pushed below needs the same eight cells in the same order.
  std::vector<std::vector<std::string>> head = {
      {"OUTPUT", "VALUE", "STATUS", "SYSTEMATIC", "RANDOM", "COMBINED", "EXPANDED", "EXPANDED %"}};
  for (const OutputBlock& b : blocks) {
    const tervin_uncertainty_result& r = b.result;
    head.push_back({b.tag, number(r.value, 8), qualityText(static_cast<int16_t>(r.quality)), number(r.systematic, 4),
                    number(r.random, 4), number(r.combined, 4), number(r.expanded, 4),
                    number(relativePercent(r.expanded, r.value), 3)});
  }
  std::string out = aligned(head, {false, true, false, true, true, true, true, true}, "");
  out += "Standard uncertainties (one standard deviation) in the unit of each point; EXPANDED is\n"
         "twice COMBINED (k = 2, about 95 %).\n";
  for (const OutputBlock& b : blocks) {
    out += "\n" + b.tag + (b.text.empty() ? "" : "  " + b.text) + "\n";
    // Pointers into the block's inputs avoid copying the lines, and they stay valid because the
    // blocks are const here. An instrument with a zero coefficient is still listed if its step
    // crossed a branch, since its effect may lie on the other side. The stable sort leaves equal
    // contributions in instrument table order.
    std::vector<const InputLine*> order;
    for (const InputLine& in : b.inputs)
      if (in.entry.coefficient != 0.0 || in.entry.crossing != TERVIN_CROSS_NONE) order.push_back(&in);
    if (order.empty()) {
      out += "  no instrument moves it\n";
      continue;
    }
    // The instrument to calibrate first comes first.
    std::stable_sort(order.begin(), order.end(),
                     [](const InputLine* x, const InputLine* y) { return x->contribution > y->contribution; });
    std::vector<std::vector<std::string>> lines = {
        {"INPUT", "VALUE", "SYSTEMATIC", "RANDOM", "SENSITIVITY", "CONTRIBUTION %", "CROSSING"}};
    for (const InputLine* in : order)
      lines.push_back({in->tag, number(in->value, 8), number(in->systematic, 4), number(in->random, 4),
                       number(in->entry.coefficient, 6), number(in->contribution, 3), in->crossing});
    out += aligned(lines, {false, true, true, true, true, true, false}, "  ");
    // What the filter above dropped: with 12 instruments and 9 listed, the block ends by saying
    // that 3 instruments do not move it. When none is listed, the loop has already moved on with
    // its own message.
    const size_t idle = b.inputs.size() - order.size();
    if (idle > 0)
      out += "  (" + std::to_string(idle) + (idle == 1 ? " instrument does" : " instruments do") + " not move it)\n";
  }
  return out;
}

// Two kinds of row share the eleven columns. An output's row leaves input and sensitivity empty,
// and its last column is a count of crossings. An instrument's row fills input, leaves quality
// empty, and has the crossing's description last. A reader tells them apart by the empty input
// column.
std::string csv(const std::vector<OutputBlock>& blocks) {
  std::string out = "output,input,value,quality,systematic,random,combined,expanded,sensitivity,contribution,crossing\n";
  for (const OutputBlock& b : blocks) {
    const tervin_uncertainty_result& r = b.result;
    // The doubled commas stand for the empty input and sensitivity cells and keep the later
    // columns in place. The output's contribution is the whole, 100, or 0 when the combined
    // uncertainty is zero and there is nothing to share out.
    out += csvField(b.tag) + ",," + number(r.value, 17) + "," + std::to_string(r.quality) + "," +
           number(r.systematic, 17) + "," + number(r.random, 17) + "," + number(r.combined, 17) + "," +
           number(r.expanded, 17) + ",," + (r.combined > 0.0 ? "100" : "0") + "," + std::to_string(r.crossings) +
           "\n";
    for (const InputLine& in : b.inputs) {
      // Systematic and random parts combine as the root of the sum of squares, so 3 and 4 give 5.
      // The expanded figure is twice that, 10, with the same k = 2 as for the outputs.
      const double u = std::hypot(in.systematic, in.random);
      out += csvField(b.tag) + "," + csvField(in.tag) + "," + number(in.value, 17) + ",," +
             number(in.systematic, 17) + "," + number(in.random, 17) + "," + number(u, 17) + "," +
             number(2.0 * u, 17) + "," + number(in.entry.coefficient, 17) + "," + number(in.contribution, 17) +
             "," + csvField(in.crossing) + "\n";
    }
  }
  return out;
}

// Builds the outer array by hand so that each output's object starts on a line of its own. The
// ordered_json type keeps the keys in the order written here, where the plain json type would sort
// them. An instrument without a crossing gets null, not an empty string.
std::string json(const std::vector<OutputBlock>& blocks) {
  std::string out = "[";
  for (size_t k = 0; k < blocks.size(); ++k) {
    const OutputBlock& b = blocks[k];
    const tervin_uncertainty_result& r = b.result;
    nlohmann::ordered_json inputs = nlohmann::ordered_json::array();
    for (const InputLine& in : b.inputs)
      inputs.push_back({{"point", in.point},
                        {"tag", in.tag},
                        {"value", jsonValue(in.value)},
                        {"systematic", jsonValue(in.systematic)},
                        {"random", jsonValue(in.random)},
                        {"sensitivity", jsonValue(in.entry.coefficient)},
                        {"step", jsonValue(in.entry.step)},
                        {"contribution", jsonValue(in.contribution)},
                        {"crossing", in.crossing.empty() ? nlohmann::ordered_json(nullptr)
                                                         : nlohmann::ordered_json(in.crossing)}});
    const nlohmann::ordered_json o = {{"point", b.point},
                                      {"tag", b.tag},
                                      {"value", jsonValue(r.value)},
                                      {"quality", r.quality},
                                      {"systematic", jsonValue(r.systematic)},
                                      {"random", jsonValue(r.random)},
                                      {"combined", jsonValue(r.combined)},
                                      {"expanded", jsonValue(r.expanded)},
                                      {"expanded_percent", jsonValue(relativePercent(r.expanded, r.value))},
                                      {"crossings", r.crossings},
                                      {"inputs", std::move(inputs)}};
    out += (k ? ",\n  " : "\n  ") + dumpJson(o);
  }
  // The opening bracket is already in the text, so no blocks give an empty array on one line, and
  // otherwise the closing bracket goes on its own line.
  return out + (blocks.empty() ? "]\n" : "\n]\n");
}

// The order of steps matters: the instruments and tags refer to points of the compiled plant, and
// the snapshot and settings must be in place before the analysis, which starts from that state.
// Each failure is reported where it happens and ends the command before anything is printed as a
// result.
int uncertaintyOf(const UncertaintyOptions& o) {
  installInterruptHandlers();
  std::vector<Setting> sets;
  // Dereferenced without a test because the check on --set has already refused any text
  // parseSetting cannot read. Anyone calling this function with options from elsewhere must check
  // them first.
  for (const std::string& s : o.sets) sets.push_back(*parseSetting(s));
  const std::vector<int> tasks =
      o.tasks.empty() ? std::vector<int>{1, 2, 3, 4, 5, 6, 7} : *parseTaskList(o.tasks);

  Plant plant;
  const Compiled compiled = openAndCompile(plant, o.dir, TERVIN_COMPILE_IN_MEMORY, o.quiet);
  if (compiled.exit != kExitOk) return compiled.exit;
  tervin_plant* p = plant.get();
  if (tervin_close_listing(p) != TERVIN_OK) {
    complain("cannot close the listing: " + errorText(tervin_last_error(p), TERVIN_INTERNAL));
    return kExitFailure;
  }

  // The instruments, with the file's diagnostics printed as the compile's are.
  const int before = tervin_diagnostic_count(p);
  // With no --instruments the path stays empty and the library gets a null pointer, which selects
  // the plant directory's own table.
  const std::string file = o.instruments.empty() ? "" : callerPath(o.instruments);
  const int loaded = tervin_instruments_load(p, file.empty() ? nullptr : file.c_str());
  // Copied before the diagnostics are read, because those are further library calls on the same
  // plant and the message is needed after them.
  const std::string loadError = tervin_last_error(p);
  for (int i = before; i < tervin_diagnostic_count(p); ++i) {
    tervin_diagnostic d{};
    if (tervin_diagnostic_get(p, i, &d) == TERVIN_OK && (d.severity == TERVIN_ERROR || !o.quiet))
      std::fprintf(stderr, "%s\n", diagnosticLine(p, o.dir, i).c_str());
  }
  if (loaded != TERVIN_OK) {
    // TERVIN_ERRORS means the diagnostics just printed already say what is wrong, so only other
    // failures need a message of their own. Errors are printed even with --quiet; that option
    // drops only the milder diagnostics.
    if (loaded != TERVIN_ERRORS) complain(errorText(loadError, loaded));
    return kExitFailure;
  }

  if (!o.at.empty()) {
    const int status = tervin_snapshot_load(p, callerPath(o.at).c_str());
    if (status != TERVIN_OK) {
      complain("--at: " + errorText(tervin_last_error(p), status));
      return kExitFailure;
    }
  }
  // Applied after the snapshot so that --set overrides single points of the state loaded by --at.
  if (!applySettings(p, sets)) return kExitFailure;

  std::vector<int> outputs;
  if (o.outputs.empty()) {
    if (!writtenPoints(p, outputs)) {
      complain("cannot list the points the formulas write: " + errorText(tervin_last_error(p), TERVIN_INTERNAL));
      return kExitFailure;
    }
  } else if (!resolveTags(p, splitCommas(o.outputs), "--outputs: ", outputs)) {
    return kExitFailure;
  }

  const int n = tervin_instrument_count(p);
  std::vector<tervin_uncertainty_result> results(outputs.size());
  // One flat array with a row of n instruments for each output, the same layout for contributions
  // and entries. The library fills both through bare pointers, so the sizes here must match the
  // counts passed to it.
  std::vector<double> contributions(outputs.size() * static_cast<size_t>(n));
  std::vector<tervin_sensitivity_entry> entries(outputs.size() * static_cast<size_t>(n));
  const int status = tervin_uncertainty(p, outputs.data(), static_cast<int>(outputs.size()), tasks.data(),
                                        static_cast<int>(tasks.size()), results.data(), contributions.data(),
                                        entries.data());
  if (status == TERVIN_INTERRUPTED) return interruptSignal() != 0 ? interruptedExit() : kExitFailure;
  if (status != TERVIN_OK) {
    complain("uncertainty: " + errorText(tervin_last_error(p), status));
    return kExitFailure;
  }

  std::vector<OutputBlock> blocks;
  int crossed = 0;
  for (size_t k = 0; k < outputs.size(); ++k) {
    OutputBlock b;
    b.point = outputs[k];
    b.tag = tagOf(p, b.point);
    b.text = textOf(p, b.point);
    b.result = results[k];
    // Counts outputs, not crossings: an output with three crossings adds one, which is what the
    // closing warning reports.
    crossed += b.result.crossings > 0;
    for (int i = 0; i < n; ++i) {
      tervin_instrument ins{};
      if (tervin_instrument_get(p, i, &ins) != TERVIN_OK) continue;
      InputLine in;
      in.point = ins.point;
      in.tag = tagOf(p, ins.point);
      tervin_get(p, ins.point, &in.value, nullptr);
      // Percentages are of the reading's magnitude and become absolute here, so the value must be
      // read first: 1.5 % at -200 gives 3. An instrument given in the point's unit is taken as it
      // stands.
      in.systematic = ins.systematic_percent ? std::fabs(in.value) * ins.systematic / 100.0 : ins.systematic;
      in.random = ins.random_percent ? std::fabs(in.value) * ins.random / 100.0 : ins.random;
      // With 5 instruments, instrument 3 of output 2, both counted from zero, is at 2 * 5 + 3 =
      // 13. The index uses i and not the number of lines pushed, so a skipped instrument does not
      // shift the ones after it.
      const size_t at = k * static_cast<size_t>(n) + static_cast<size_t>(i);
      in.entry = entries[at];
      in.contribution = contributions[at];
      if (in.entry.crossing != TERVIN_CROSS_NONE) {
        char buf[160] = {};
        tervin_crossing_text(p, &in.entry, buf, sizeof buf);
        in.crossing = buf;
      }
      b.inputs.push_back(std::move(in));
    }
    blocks.push_back(std::move(b));
  }

  // The check on --format admits only three words, so the last branch stands for table alone. The
  // whole text is built before any of it is written.
  const std::string text = o.format == "csv" ? csv(blocks) : o.format == "json" ? json(blocks) : table(blocks);
  if (!writeOut(text) || !flushOut()) return kExitFailure;
  if (crossed > 0 && !o.quiet)
    complain("warning: for " + std::to_string(crossed) + (crossed == 1 ? " output" : " outputs") +
             " the step of an instrument crosses a branch of the formulas (see CROSSING): its "
             "sensitivity is the slope on the side of the current state");
  return kExitOk;
}

}  // namespace

void addUncertaintyCommand(CLI::App& app, int& exitStatus) {
  // The parser writes into these fields after this function has returned, so the options live in a
  // shared pointer that the callback holds. The exit status is captured by reference and must
  // outlive the parse.
  auto o = std::make_shared<UncertaintyOptions>();
  CLI::App* cmd = app.add_subcommand(
      "uncertainty",
      "the measurement uncertainty of results: sensitivities and instrument contributions");
  cmd->footer(
      "Compiles the plant in memory, reads the instrument table (uncertainty.csv of\n"
      "the plant directory: tag, systematic, random standard uncertainty, each in\n"
      "the point's unit or in % of reading), sets the points of --at and --set, and\n"
      "for each output prints its value after one calculation, the systematic,\n"
      "random, combined and expanded (k = 2) uncertainty and each instrument's\n"
      "sensitivity and percentage contribution (ASME PTC 19.1). The plant's own\n"
      "formulas give the sensitivities; a step that crosses a branch (SWI, IF, a\n"
      "jump, a table or curve segment, a steam region) is named under CROSSING.\n"
      "\n"
      "Exit status: 0 success, 1 the plant or the instrument file has errors or a\n"
      "file cannot be read, 2 wrong usage.");
  cmd->add_option("DIR", o->dir, "plant directory (default: the current directory)")->type_name("");
  cmd->add_option("--outputs", o->outputs, "the results, e.g. HRGROSS,EFFB (default: every point a formula writes)")
      ->type_name("TAGS")
      ->check(tagListCheck());
  cmd->add_option("--at", o->at, "load a value snapshot after compiling: the state to analyse")
      ->type_name("FILE")
      ->check(validator([](const std::string& v) { return !v.empty(); }, "needs a file name"));
  // Each --set takes exactly one value, so a plant directory that follows it is not swallowed as a
  // second setting. TakeAll then keeps the values of repeated uses together in the order given.
  cmd->add_option("--set", o->sets, "set a point before the analysis (repeatable)")
      ->type_name("TAG=VALUE[:QUALITY]")
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->check(validator([](const std::string& v) { return parseSetting(v).has_value(); },
                        "needs TAG=VALUE or TAG=VALUE:QUALITY"));
  cmd->add_option("--tasks", o->tasks, "tasks to calculate, in order, e.g. 1,3-5 (default 1-7)")
      ->type_name("LIST")
      ->check(taskListCheck());
  cmd->add_option("--instruments", o->instruments, "the instrument table (default: DIR/uncertainty.csv)")
      ->type_name("FILE")
      ->check(validator([](const std::string& v) { return !v.empty(); }, "needs a file name"));
  cmd->add_option("--format", o->format, "table (default), csv or json")
      ->type_name("FMT")
      ->check(oneOf({"table", "csv", "json"}));
  cmd->add_flag("-q,--quiet", o->quiet, "print errors but not warnings");
  cmd->callback([o, &exitStatus] { exitStatus = uncertaintyOf(*o); });
}

}  // namespace tervin::cli
