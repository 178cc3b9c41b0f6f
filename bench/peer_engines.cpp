// The peers of ../shared/peers behind bench/peer_engines.h. Each is compiled
// in only when CMake found it (TERVIN_HAVE_EXPRTK, TERVIN_HAVE_TINYEXPR,
// TERVIN_HAVE_IF97); otherwise its factory returns null.
#include "peer_engines.h"

#include <string>
#include <vector>

#include "mixed_workload.h"

#if defined(TERVIN_HAVE_EXPRTK)
#define exprtk_disable_string_capabilities
#define exprtk_disable_rtl_io_file
#define exprtk_disable_rtl_vecops
#include <exprtk.hpp>
#endif
#if defined(TERVIN_HAVE_TINYEXPR)
extern "C" {
#include <tinyexpr.h>
}
#endif
#if defined(TERVIN_HAVE_IF97)
#include <IF97.h>
#endif

namespace tervin::bench {
namespace {

// The compiled text and the variable tables both get their names from these two helpers, so a
// changed prefix stays consistent; point 7 becomes "v7" and constant 2 becomes "k2".
auto varName = [](int n) { return "v" + std::to_string(n); };
auto consName = [](int j) { return "k" + std::to_string(j); };

// Every operand a statement reads.
std::vector<Operand> operandsOf(const Statement& s) {
  // The list may repeat a point, and it includes the operands of Abs and Pow, which never appear
  // in the expression text; a spare binding does not change the result.
  std::vector<Operand> used = {s.first};
  for (const Operation& op : s.ops) used.push_back(op.operand);
  return used;
}

}  // namespace

#if defined(TERVIN_HAVE_EXPRTK)
namespace {
// Compiles each statement once in the constructor, so that run() measures evaluation alone.
// Results go back into the caller's array, where later statements read them.
class Exprtk : public PeerEngine {
 public:
  Exprtk(int tasks, double* v, double* c) : v_(v) {
    exprtk::parser<double> parser;
    for (int t = 1; t <= tasks; ++t) {
      for (const Statement& s : mixedTask(t)) {
        exprtk::symbol_table<double> symbols;
        for (const Operand& o : operandsOf(s)) {
          // ExprTk binds the variable by reference, so both arrays must outlive this object.
          // Indices are point numbers from 1: with 7 tasks the highest target is 200 + 172 * 7 =
          // 1404, so v needs 1405 elements.
          if (o.kind == Operand::Input || o.kind == Operand::Result) symbols.add_variable(varName(o.index), v[o.index]);
          else if (o.kind == Operand::Constant) symbols.add_variable(consName(o.index), c[o.index]);
        }
        exprtk::expression<double> e;
        e.register_symbol_table(symbols);
        if (!parser.compile(statementText(s, Dialect::Muparser, varName, consName), e)) ok_ = false;
        // An expression is a reference-counted handle that also keeps its symbol table alive after
        // the local one goes out of scope. It is stored even after a failed parse, which keeps it
        // parallel to targets_.
        expressions_.push_back(e);
        targets_.push_back(s.target);
      }
    }
  }
  void run() override {
    // The order must stay that of mixedTask, since a statement may read results of earlier ones.
    for (size_t k = 0; k < expressions_.size(); ++k) v_[targets_[k]] = expressions_[k].value();
  }
  bool ok_ = true;

 private:
  double* v_;
  std::vector<exprtk::expression<double>> expressions_;
  std::vector<int> targets_;
};
}  // namespace

std::unique_ptr<PeerEngine> makeExprtk(int tasks, double* values, double* constants) {
  auto e = std::make_unique<Exprtk>(tasks, values, constants);
  if (!e->ok_) return nullptr;
  return e;
}
#else
std::unique_ptr<PeerEngine> makeExprtk(int, double*, double*) { return nullptr; }
#endif

#if defined(TERVIN_HAVE_TINYEXPR)
namespace {
// TinyExpr has no built-in max; the comparison is the one mixedTask uses for its own values.
double maxOf(double a, double b) { return a < b ? b : a; }

class Tinyexpr : public PeerEngine {
 public:
  Tinyexpr(int tasks, double* v, double* c) : v_(v) {
    for (int t = 1; t <= tasks; ++t) {
      for (const Statement& s : mixedTask(t)) {
        std::vector<std::string> names;
        std::vector<const void*> places;
        for (const Operand& o : operandsOf(s)) {
          if (o.kind == Operand::Input || o.kind == Operand::Result) {
            names.push_back(varName(o.index));
            // The compiled tree keeps this address and reads the current value at each evaluation.
            places.push_back(&v[o.index]);
          } else if (o.kind == Operand::Constant) {
            names.push_back(consName(o.index));
            places.push_back(&c[o.index]);
          }
        }
        std::vector<te_variable> vars;
        // Pointers are taken only once names is complete, because a growing vector moves its
        // strings and would leave c_str() dangling.
        for (size_t k = 0; k < names.size(); ++k) vars.push_back({names[k].c_str(), places[k], TE_VARIABLE, nullptr});
        vars.push_back({"max", reinterpret_cast<const void*>(&maxOf), TE_FUNCTION2 | TE_FLAG_PURE, nullptr});
        int error = 0;
        const std::string text = statementText(s, Dialect::Muparser, varName, consName);
        te_expr* e = te_compile(text.c_str(), vars.data(), static_cast<int>(vars.size()), &error);
        // The null is stored too; te_free ignores it in the destructor.
        if (e == nullptr) ok_ = false;
        expressions_.push_back(e);
        targets_.push_back(s.target);
      }
    }
  }
  ~Tinyexpr() override {
    for (te_expr* e : expressions_) te_free(e);
  }
  void run() override {
    for (size_t k = 0; k < expressions_.size(); ++k) v_[targets_[k]] = te_eval(expressions_[k]);
  }
  bool ok_ = true;

 private:
  double* v_;
  std::vector<te_expr*> expressions_;
  std::vector<int> targets_;
};
}  // namespace

std::unique_ptr<PeerEngine> makeTinyexpr(int tasks, double* values, double* constants) {
  auto e = std::make_unique<Tinyexpr>(tasks, values, constants);
  // Returning null destroys the engine, which frees the statements that did compile.
  if (!e->ok_) return nullptr;
  return e;
}
#else
std::unique_ptr<PeerEngine> makeTinyexpr(int, double*, double*) { return nullptr; }
#endif

#if defined(TERVIN_HAVE_IF97)
namespace {
constexpr double kPaPerAta = 98066.5;
constexpr double kKelvin = 273.15;
constexpr double kKjPerKcal = 4.1868;
}  // namespace
bool havePeerSteam() { return true; }
double peerEnthalpy(double ata, double celsius) {
  // IF97 takes temperature first, in kelvin, then pressure in pascal, and returns J/kg: 4186800
  // J/kg becomes 4186.8 kJ/kg, then 1000 kcal/kg.
  return IF97::hmass_Tp(celsius + kKelvin, ata * kPaPerAta) / 1000.0 / kKjPerKcal;
}
double peerLiquidEnthalpy(double ata) { return IF97::hliq_p(ata * kPaPerAta) / 1000.0 / kKjPerKcal; }
double peerVapourEnthalpy(double ata) { return IF97::hvap_p(ata * kPaPerAta) / 1000.0 / kKjPerKcal; }
double peerSaturationTemperature(double ata) { return IF97::Tsat97(ata * kPaPerAta) - kKelvin; }
double peerSaturationPressure(double celsius) { return IF97::psat97(celsius + kKelvin) / kPaPerAta; }
#else
// Callers must ask this first, as the zeros below are not steam values.
bool havePeerSteam() { return false; }
double peerEnthalpy(double, double) { return 0.0; }
double peerLiquidEnthalpy(double) { return 0.0; }
double peerVapourEnthalpy(double) { return 0.0; }
double peerSaturationTemperature(double) { return 0.0; }
double peerSaturationPressure(double) { return 0.0; }
#endif

}  // namespace tervin::bench
