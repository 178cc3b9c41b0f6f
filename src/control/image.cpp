// The compiled image file (slot 170) and the reload flag file (slot 169).
// The writer puts one block per compiled task into a replacement of the image
// and, when the run is complete, renames it into place and raises the flag;
// the reader (at the start of CALCULATE) clears the flag and reloads every
// task that has a block. A block is up to 24 sequential unformatted records: the task number
// and NVALUE, the ten counts, then the saved tables, each record present only
// when its count is positive. Items are written in the machine's byte order
// (32-bit integers, 64-bit floats, 16-bit instruction words, bytes).
//
// The reader trusts nothing in the file: the image is read whole, and every
// block is checked in scratch storage (task number, counts, record lengths,
// instruction words and function ranges) before any table is touched, so an
// image with a damaged or cut block is not applied at all.
#include "control/image.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "state/slotpath.h"
#include "platform/stop.h"
#include "state/tables.h"
#include "state/tagindex.h"

namespace tervin {
namespace {

using Names24 = std::array<std::array<char, 24>, kPoints + 1>;
using Reserve = std::array<int32_t, kPoints + 1>;

// Builds one record in a byte buffer and writes it as a whole.
class RecordOut {
 public:
  RecordOut(State& s, int unit) : s_(s), unit_(unit), buf_(s.imageScratch.record.data()) {}
  bool begin(uint32_t) {
    n_ = 0;
    return true;
  }
  template <class T>
  void item(T& v) {
    std::memcpy(buf_ + n_, &v, sizeof v);
    n_ += sizeof v;
  }
  void chars(char* p, uint32_t k) {
    std::memcpy(buf_ + n_, p, k);
    n_ += k;
  }
  bool end() { return s_.channels.writeUnformatted(unit_, buf_, n_); }

 private:
  State& s_;
  int unit_;
  unsigned char* buf_;
  uint32_t n_ = 0;
};

// Reads one record of exactly the expected length from the image's bytes
// and hands its items out.
class RecordIn {
 public:
  RecordIn(State& s, io::RecordBytes& file) : s_(s), file_(file), buf_(s.imageScratch.record.data()) {}
  // Ok, End (clean end of file before the record) or Bad (cut, inconsistent,
  // or not of the expected length).
  io::ReadStatus read(uint32_t bytes) {
    n_ = 0;
    if (bytes > s_.imageScratch.record.size()) return io::ReadStatus::Bad;
    uint32_t len = 0;
    io::ReadStatus st = file_.next(buf_, bytes, &len);
    if (st == io::ReadStatus::Ok && len != bytes) st = io::ReadStatus::Bad;
    return st;
  }
  bool begin(uint32_t bytes) { return read(bytes) == io::ReadStatus::Ok; }
  template <class T>
  void item(T& v) {
    std::memcpy(&v, buf_ + n_, sizeof v);
    n_ += sizeof v;
  }
  void chars(char* p, uint32_t k) {
    std::memcpy(p, buf_ + n_, k);
    n_ += k;
  }
  bool end() { return true; }

 private:
  State& s_;
  io::RecordBytes& file_;
  unsigned char* buf_;
  uint32_t n_ = 0;
};

// Record 2: the ten counts and the function-definition state, in file order.
template <class Rec>
void countsRecord(Rec& rec, Task& t) {
  for (int32_t* c : {&t.ncons, &t.nsym, &t.nif, &t.ngo, &t.nlab, &t.nc, &t.np, &t.npt, &t.nf1,
                     &t.funcState})
    rec.item(*c);
}

// Records 3..24 of a block, in file order, for the writer and the reader
// alike. The counts of t must already be within their tables' storage.
template <class Rec>
bool tableRecords(Rec& rec, Task& t, int nvalue, Names24& names, Reserve& reserve) {
  auto record = [&rec](bool present, uint32_t bytes, auto&& body) {
    if (!present) return true;
    if (!rec.begin(bytes)) return false;
    body();
    return rec.end();
  };
  auto nameList = [&rec](auto& table, int n) {
    for (int j = 1; j <= n; ++j) rec.chars(table[j].data(), 8);
  };
  auto each = [](int n, auto&& f) {
    for (int j = 1; j <= n; ++j) f(j);
  };
  // NVALUE 0 or below: no point is in use and records 3 and 4 are absent.
  const uint32_t nv = std::max(nvalue, 0), ncons = t.ncons, nsym = t.nsym, nif = t.nif, ngo = t.ngo,
                 nlab = t.nlab, nc = t.nc, np = t.np, nf1 = t.nf1;
  return record(nv > 0, nv * 24, [&] { each(nvalue, [&](int i) { rec.chars(names[i].data(), 24); }); }) &&
         record(nv > 0, nv * 4, [&] { each(nvalue, [&](int i) { rec.item(reserve[i]); }); }) &&
         record(ncons > 0, ncons * 8, [&] { nameList(t.consName, t.ncons); }) &&
         record(nsym > 0, nsym * 8, [&] { nameList(t.symName, t.nsym); }) &&
         record(nif > 0, nif * 8, [&] { each(t.nif, [&](int j) { rec.chars(t.ifs[j].label.data(), 8); }); }) &&
         record(ngo > 0, ngo * 8, [&] { each(t.ngo, [&](int j) { rec.chars(t.gotos[j].label.data(), 8); }); }) &&
         record(nlab > 0, nlab * 8, [&] { each(t.nlab, [&](int j) { rec.chars(t.labels[j].label.data(), 8); }); }) &&
         record(nf1 > 0, nf1 * 8, [&] { nameList(t.funcName, t.nf1); }) &&
         record(ncons > 0, ncons * 8, [&] { each(t.ncons, [&](int j) { rec.item(t.consValue[j]); }); }) &&
         record(nsym > 0, nsym * 8, [&] { each(t.nsym, [&](int j) { rec.item(t.symValue[j]); }); }) &&
         record(nif > 0, nif * 4, [&] { each(t.nif, [&](int j) { rec.item(t.ifs[j].no); }); }) &&
         record(nif > 0, nif * 4, [&] { each(t.nif, [&](int j) { rec.item(t.ifs[j].a1); }); }) &&
         record(nif > 0, nif * 4, [&] { each(t.nif, [&](int j) { rec.item(t.ifs[j].ip); }); }) &&
         record(nif > 0, nif * 4, [&] { each(t.nif, [&](int j) { rec.item(t.ifs[j].a2); }); }) &&
         record(nif > 0, nif * 4, [&] { each(t.nif, [&](int j) { rec.item(t.ifs[j].jm); }); }) &&
         record(ngo > 0, ngo * 4, [&] { each(t.ngo, [&](int j) { rec.item(t.gotos[j].no); }); }) &&
         record(ngo > 0, ngo * 4, [&] { each(t.ngo, [&](int j) { rec.item(t.gotos[j].jm); }); }) &&
         record(nlab > 0, nlab * 4, [&] { each(t.nlab, [&](int j) { rec.item(t.labels[j].pos); }); }) &&
         record(nc > 0, nc * 8, [&] { each(t.nc, [&](int j) { rec.item(t.tcon[j]); }); }) &&
         record(np > 0, np * 8, [&] {
           each(t.np, [&](int j) {
             Instruction& in = t.inst[j];
             rec.item(in.a), rec.item(in.op), rec.item(in.b), rec.item(in.r);
           });
         }) &&
         record(nf1 > 0, nf1 * 8, [&] {
           each(t.nf1, [&](int j) { rec.item(t.funcFirst[j]), rec.item(t.funcLast[j]); });
         }) &&
         record(nf1 > 0, kMaxFuncD * 16, [&] {
           each(kMaxFuncD, [&](int j) { rec.item(t.funcX[j]), rec.item(t.funcY[j]); });
         });
}

bool within(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

bool countsFit(const Task& t) {
  return within(t.ncons, 0, kMaxCons) && within(t.nsym, 0, kMaxSym) && within(t.nif, 0, kMaxIf) &&
         within(t.ngo, 0, kMaxGoto) && within(t.nlab, 0, kMaxLabel) && within(t.nc, 0, kMaxTcon) &&
         within(t.np, 0, kMaxInst) && within(t.npt, 0, t.np) && within(t.nf1, 0, kMaxFuncN);
}

// An operand code is either outside the five operand ranges (the executor
// treats it as no operand) or names an entry within its table's storage.
bool operandFits(int32_t code) {
  if (!within(code, INT16_MIN, INT16_MAX)) return false;
  const Operand o = decodeOperand(code);
  switch (o.place) {
    case Place::Cons: return o.index <= kMaxCons;
    case Place::Sym: return o.index <= kMaxSym;
    case Place::Tcon: return o.index <= kMaxTcon;
    case Place::Tval: return o.index <= kMaxTval;
    case Place::Point:
    case Place::None: return true;
  }
  return true;
}

// Content checks of a block read into scratch storage.
bool tablesFit(const Task& t) {
  for (int j = 1; j <= t.np; ++j) {
    const Instruction& in = t.inst[j];
    if (!operandFits(in.a) || !operandFits(in.b) || !operandFits(in.r)) return false;
    if (in.isTableCall() && !within(in.tableFunction(), 1, kMaxFuncN)) return false;
  }
  for (int j = 1; j <= t.nif; ++j)
    if (!operandFits(t.ifs[j].a1) || !operandFits(t.ifs[j].a2)) return false;
  // A function named while FUNCD was full starts one past the table.
  for (int j = 1; j <= t.nf1; ++j)
    if (!within(t.funcFirst[j], 0, kMaxFuncD + 1) || !within(t.funcLast[j], 0, kMaxFuncD + 1))
      return false;
  return true;
}

// Copies the saved tables of a checked block into task k and the store.
void applyBlock(State& s, int k, int nvalue) {
  const ImageScratch& sc = s.imageScratch;
  const Task& from = sc.task;
  Task& to = s.tasks[k];
  to.ncons = from.ncons, to.nsym = from.nsym, to.nif = from.nif, to.ngo = from.ngo;
  to.nlab = from.nlab, to.nc = from.nc, to.np = from.np, to.npt = from.npt, to.nf1 = from.nf1;
  to.funcState = from.funcState;
  auto copy = [](const auto& src, auto& dst, int n) {
    std::copy(src.begin() + 1, src.begin() + 1 + n, dst.begin() + 1);
  };
  copy(from.consName, to.consName, from.ncons);
  copy(from.consValue, to.consValue, from.ncons);
  copy(from.symName, to.symName, from.nsym);
  copy(from.symValue, to.symValue, from.nsym);  // quality words stay
  copy(from.ifs, to.ifs, from.nif);
  copy(from.gotos, to.gotos, from.ngo);
  copy(from.labels, to.labels, from.nlab);
  copy(from.tcon, to.tcon, from.nc);
  for (int j = 1; j <= from.np; ++j) {  // words 5 and 6 stay
    to.inst[j].a = from.inst[j].a, to.inst[j].op = from.inst[j].op;
    to.inst[j].b = from.inst[j].b, to.inst[j].r = from.inst[j].r;
  }
  copy(from.funcName, to.funcName, from.nf1);
  copy(from.funcFirst, to.funcFirst, from.nf1);
  copy(from.funcLast, to.funcLast, from.nf1);
  if (from.nf1 > 0) {
    copy(from.funcX, to.funcX, kMaxFuncD);
    copy(from.funcY, to.funcY, kMaxFuncD);
  }
  copy(sc.names, s.store.name, std::max(nvalue, 0));
  tagIndexInvalidate(s);
  copy(sc.reserve, s.store.reserve, std::max(nvalue, 0));
  s.kt = k;
  s.nvalue = nvalue;
  noteTablesChanged(s);
}

enum class BlockRead { Checked, End, Damaged };

// Reads the next block into scratch storage and checks it; applies it to the
// tables only when apply is set.
BlockRead readBlock(State& s, io::RecordBytes& file, bool apply) {
  RecordIn rec(s, file);
  ImageScratch& sc = s.imageScratch;
  int32_t head[2] = {0, 0};
  switch (rec.read(sizeof head)) {
    case io::ReadStatus::End: return BlockRead::End;
    case io::ReadStatus::Bad: return BlockRead::Damaged;
    case io::ReadStatus::Ok: break;
  }
  rec.item(head);
  const int k = head[0], nvalue = head[1];
  if (!within(k, 1, std::min(s.nkt, kTasks)) || nvalue > kPoints)
    return BlockRead::Damaged;
  if (rec.read(10 * sizeof(int32_t)) != io::ReadStatus::Ok) return BlockRead::Damaged;
  countsRecord(rec, sc.task);
  if (!countsFit(sc.task)) return BlockRead::Damaged;
  if (!tableRecords(rec, sc.task, nvalue, sc.names, sc.reserve) || !tablesFit(sc.task))
    return BlockRead::Damaged;
  if (apply) applyBlock(s, k, nvalue);
  return BlockRead::Checked;
}

// Bytes of the largest image worth reading: seven blocks of every table at
// its capacity come to well under a megabyte each.
constexpr size_t kMaxImageBytes = size_t{kTasks} * 1024 * 1024;

// Reads the flag record; false when the file holds none.
bool readFlag(State& s, int32_t& flag) {
  uint32_t len = 0;
  int32_t v = 0;
  if (s.channels.readUnformatted(kUnitFlag, &v, sizeof v, &len) != io::ReadStatus::Ok ||
      len != sizeof v)
    return false;
  flag = v;
  return true;
}

bool writeFlag(State& s, int32_t flag) { return s.channels.writeUnformatted(kUnitFlag, &flag, sizeof flag); }

// The lock file that serialises the writers of one reload flag.
std::string lockPath(const State& s) { return slotPath(s, kSlotFlag) + ".lock"; }

// The file of the handover's generation counter (io::GenerationCounter).
std::string generationPath(const State& s) { return slotPath(s, kSlotFlag) + ".generation"; }

// Gives up the handover of this run: the temporary files go, the previous
// image and flag stay as they were, the lock is released.
void abandon(State& s) {
  s.channels.close(kUnitImage);
  s.channels.close(kUnitFlag);
  s.channels.unlock();
}

[[noreturn]] void writeFailed(State& s) {
  std::string why = s.channels.error();
  abandon(s);
  throw ProgramStop(ProgramStop::Reason::WriteFailed, 0, s.kt, std::move(why));
}

// The first task of a run: under the lock, the flag decides whether this run
// may hand over an image at all; then the replacements of the image and the
// flag are opened beside them.
ImageWrite beginImage(State& s) {
  // Nothing is created beside a flag or an image that is no regular file.
  for (int slot : {kSlotFlag, kSlotImage}) {
    const std::string path = slotPath(s, slot);
    if (!s.channels.regularOrMissing(path)) {
      s.channels.noteError(s.channels.resolve(path), "not a regular file");
      writeFailed(s);
    }
  }
  if (!s.channels.lock(lockPath(s))) writeFailed(s);
  if (s.channels.openRead(kUnitFlag, slotPath(s, kSlotFlag))) {
    int32_t flag = 0;
    if (readFlag(s, flag)) s.imageMarker = flag;
    s.channels.close(kUnitFlag);
    if (s.imageMarker > 0) {
      s.channels.unlock();
      return ImageWrite::ReturnFromCompile;
    }
  }
  s.imageMarker = 1;
  if (!s.channels.openReplace(kUnitImage, slotPath(s, kSlotImage))) writeFailed(s);
  if (!s.channels.openReplace(kUnitFlag, slotPath(s, kSlotFlag))) writeFailed(s);
  return ImageWrite::Written;
}

}  // namespace

// The handover is atomic for every reader, this library or a peer host: the
// image is written to a temporary file beside it and renamed over it only
// when complete and on the disk, and the flag is raised the same way after
// that rename. A calculating process that looks in the meantime finds the
// old image and the old flag. Writers serialise on a lock file beside the
// flag, held from the flag check to the flag's rename, so that two compiles
// never interleave and "not yet loaded" is decided under the lock.
bool handoverRefused(const State& s) { return s.imageMarker > 0 && !s.channels.isOpen(kUnitImage); }

ImageWrite writeImageTask(State& s) {
  if (s.imageMarker == 0 && beginImage(s) == ImageWrite::ReturnFromCompile)
    return ImageWrite::ReturnFromCompile;

  // A compiled task's counts are within their tables; a task that is not is
  // never written, so the image always matches its records.
  Task& t = s.task();
  if (!countsFit(t)) return ImageWrite::Written;
  RecordOut rec(s, kUnitImage);
  int32_t head[2] = {s.kt, std::min(s.nvalue, kPoints)};
  rec.begin(0);
  rec.item(head);
  bool ok = rec.end();
  rec.begin(0);
  countsRecord(rec, t);
  ok = ok && rec.end();
  ok = ok && tableRecords(rec, t, head[1], s.store.name, s.store.reserve);
  if (!ok) {
    // A failed write leaves the error on the stream; the sync names it.
    if (s.channels.syncReplace(kUnitImage)) s.channels.noteError(slotPath(s, kSlotImage), "write failed");
    writeFailed(s);
  }
  return ImageWrite::Written;
}

int32_t reloadFlag(State& s) {
  int32_t flag = 0;
  if (!s.channels.openRead(kUnitFlag, slotPath(s, kSlotFlag))) return 0;
  if (!readFlag(s, flag)) flag = 0;
  s.channels.close(kUnitFlag);
  return flag;
}

void finishImage(State& s) {
  if (!writeFlag(s, 1) || !s.channels.syncReplace(kUnitImage) || !s.channels.syncReplace(kUnitFlag) ||
      !s.channels.commitReplace(kUnitImage))
    writeFailed(s);
  // The new image is in place; only the flag's rename is left (its file was
  // checked to be a regular one when its replacement was opened).
  if (!s.channels.commitReplace(kUnitFlag)) writeFailed(s);
  // Then the generation, still under the lock: calculating processes that
  // watch it see the raised flag at their next calculation. A counter that
  // cannot be written leaves them to their next look at the flag file.
  s.channels.bumpGeneration(generationPath(s));
  s.channels.unlock();
}

void abandonImage(State& s) {
  if (s.channels.locked()) abandon(s);
}

// The flag is asked about by every CALCULATE. The answer "no reload" costs
// a load of the handover's generation counter (a shared mapping of its file
// beside the flag) and a read of a coarse clock: a compile through this
// library raises the counter under the writers' lock after raising the
// flag, so the very next calculation anywhere sees it. A flag changed by
// other means (a peer host, a hand edit) is seen at the next look at the
// file itself, at most kFlagLookMs later. A look compares the flag file's
// stamp (identity, size, modification time) with the one of the last "no
// reload" and reads the flag when it changed, or when it was too recent to
// tell a change within the file system's timestamp tick. Where the counter
// cannot be mapped (no lock file can be made, a platform without mappings),
// every calculation looks.
constexpr uint64_t kFlagLookMs = 1000;

ReloadReport reloadCheck(State& s) {
  ReloadReport report;
  if (!(slotNamed(s, kSlotFlag) && slotNamed(s, kSlotImage))) return report;
  FlagWatch& w = s.flagWatch;
  const bool watching = w.valid && w.slot == s.bfname[kSlotFlag] && w.baseChanges == s.channels.baseChanges();
  if (watching && w.generation.mapped() && w.generation.value() == w.seen && io::coarseMillis() < w.nextLookMs)
    return report;
  if (!watching) {
    w.generation.unmap();
    w.stamped = false;
    w.slot = s.bfname[kSlotFlag];
    w.baseChanges = s.channels.baseChanges();
    w.valid = true;
  }

  const std::string flagPath = slotPath(s, kSlotFlag);
  io::FileStamp stamp;
  const bool stamped = s.channels.fileStamp(flagPath, stamp);
  // The counter is read before the flag, so that a raise after this read
  // shows at the next calculation. It is made only beside a flag file.
  if (stamped || s.channels.regularFile(flagPath)) {
    s.channels.watchGeneration(w.generation, generationPath(s));
  }
  const uint64_t generation = w.generation.value();
  const bool raised = generation != w.seen;
  w.seen = generation;
  w.nextLookMs = io::coarseMillis() + kFlagLookMs;
  if (!raised && stamped && w.stamped && w.stamp == stamp) return report;
  w.stamped = false;
  auto noReload = [&] {
    s.channels.close(kUnitFlag);
    if (stamped && !stamp.recent) {
      w.stamp = stamp;
      w.stamped = true;
    }
    return report;
  };
  if (!s.channels.openUpdate(kUnitFlag, flagPath)) return report;
  int32_t flag = 0;
  if (!readFlag(s, flag) || flag <= 0) return noReload();
  // The flag is cleared before the image is read; a flag that cannot be
  // cleared is treated as one that cannot be opened: no reload.
  s.channels.rewind(kUnitFlag);
  const bool cleared = writeFlag(s, 0) && std::fflush(s.channels.file(kUnitFlag)) == 0;
  s.channels.close(kUnitFlag);
  if (!cleared) return report;
  report.flagSeen = true;

  // The image is replaced by rename, never rewritten in place: the file
  // opened here is one complete image, whatever a writer does meanwhile.
  if (!s.channels.openRead(kUnitImage, slotPath(s, kSlotImage))) return report;
  report.imageOpened = true;
  // An image is applied whole or not at all: it is read into memory once,
  // every block is checked, and only then are the blocks applied, from the
  // same bytes. A block cut short or failing a check leaves every table as
  // it was.
  std::vector<unsigned char> bytes;
  if (!s.channels.readRest(kUnitImage, bytes, kMaxImageBytes)) {
    report.damaged = true;
    report.damagedBlock = 1;
    return report;
  }
  io::RecordBytes file(bytes);
  int blocks = 0;
  for (;;) {
    const BlockRead r = readBlock(s, file, false);
    if (r == BlockRead::End) break;
    if (r == BlockRead::Damaged) {
      report.damaged = true;
      report.damagedBlock = blocks + 1;
      return report;
    }
    ++blocks;
  }
  file.rewind();
  while (readBlock(s, file, true) == BlockRead::Checked) ++report.blocksLoaded;
  // The image stays open; the next reload reopens it from its start.
  return report;
}

}  // namespace tervin
