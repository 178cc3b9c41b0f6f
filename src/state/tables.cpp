// Start-up reset of the task tables and capacities.
#include "state/tables.h"

#include <atomic>
#include <cstring>

#include "state/tagindex.h"

namespace tervin {
namespace {

// Every working capacity with its default, the size of its storage.
struct CapacityDefault {
  int32_t TaskGroup::*capacity;
  int32_t size;
};
constexpr CapacityDefault kCapacityDefaults[] = {
    {&TaskGroup::mcons, kMaxCons}, {&TaskGroup::msym, kMaxSym},   {&TaskGroup::mf1, kMaxFuncN},
    {&TaskGroup::mif, kMaxIf},     {&TaskGroup::mgo, kMaxGoto},   {&TaskGroup::mlab, kMaxLabel},
    {&TaskGroup::mstm, kMaxStm},   {&TaskGroup::mfuncd, kMaxFuncD}, {&TaskGroup::mp, kMaxInst},
    {&TaskGroup::mc, kMaxTcon},    {&TaskGroup::mt, kMaxTval},    {&TaskGroup::mq, kMaxQueue},
};

}  // namespace

void noteTablesChanged(State& s) {
  // Drawn from one counter for all States, so that a State copied from
  // another never holds a version its own generated code was made for.
  static std::atomic<uint64_t> versions{0};
  s.tablesVersion = versions.fetch_add(1, std::memory_order_relaxed) + 1;
}

void resetTables(State& s) {
  noteTablesChanged(s);
  for (int k = 1; k <= kTasks; ++k) {
    Task& t = s.tasks[k];
    t.ncons = t.nsym = t.nif = t.ngo = t.nlab = t.nf1 = t.np = t.npt = t.nc = t.nstm = 0;
    t.funcState = 2;
  }
  s.nkt = kTasks;
  s.nvalue = kPoints;
  tagIndexInvalidate(s);  // NVALUE changes what the index covers
  // Texts of points 1..5000 in one pass (element 0 is unused and untouched).
  static_assert(sizeof s.store.text == (kPoints + 1) * sizeof s.store.text[0]);
  std::memset(s.store.text[1].data(), ' ', kPoints * sizeof s.store.text[0]);
  for (const CapacityDefault& c : kCapacityDefaults) s.*c.capacity = c.size;
  for (int k = 11; k <= kIndx; ++k) s.indx[k] = 0;
}

}  // namespace tervin
