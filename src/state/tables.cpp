// Start-up reset of the task tables and capacities.
#include "state/tables.h"

#include "state/tagindex.h"

namespace tervin {

void resetTables(State& s) {
  for (int k = 1; k <= kTasks; ++k) {
    Task& t = s.tasks[k];
    t.ncons = t.nsym = t.nif = t.ngo = t.nlab = t.nf1 = t.np = t.npt = t.nc = t.nstm = 0;
    t.funcState = 2;
  }
  s.nkt = kTasks;
  s.nvalue = kPoints;
  tagIndexInvalidate(s);  // NVALUE changes what the index covers
  for (int i = 1; i <= kPoints; ++i) s.store.text[i].fill(' ');
  s.mcons = kMaxCons;
  s.msym = kMaxSym;
  s.mf1 = kMaxFuncN;
  s.mif = kMaxIf;
  s.mgo = kMaxGoto;
  s.mlab = kMaxLabel;
  s.mstm = kMaxStm;
  s.mfuncd = kMaxFuncD;
  s.mp = kMaxInst;
  s.mc = kMaxTcon;
  s.mt = kMaxTval;
  s.mq = kMaxQueue;
  for (int k = 11; k <= kIndx; ++k) s.indx[k] = 0;
}

}  // namespace tervin
