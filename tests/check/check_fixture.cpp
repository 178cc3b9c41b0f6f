// Temporary plants for the checker tests.
#include "check/check_fixture.h"

#include <filesystem>

namespace tervin::test {
namespace {

CheckResult collect(const DiagnosticList& list, int errors) {
  CheckResult r;
  r.errors = errors;
  r.items = list.items;
  for (const Diagnostic& d : list.items) r.lines.push_back(formatDiagnostic(d));
  return r;
}

void writePlant(const TempDir& dir, const PlantFiles& files) {
  // An entry with empty text still counts as given, since presence in the map decides; the case of
  // an empty EXFORM.DAT relies on this.
  if (files.find("EXFORM.DAT") == files.end()) dir.write("EXFORM.DAT", "plant.lst\n");
  for (const auto& [name, text] : files) dir.write(name, text);
}

}  // namespace

CheckResult checkFiles(const PlantFiles& files) {
  // Locals are destroyed in reverse order, so the state and the list are gone before the directory
  // object is.
  TempDir dir(true);
  writePlant(dir, files);
  auto s = freshState();
  DiagnosticList list;
  const int errors = checkPlant(*s, list);
  return collect(list, errors);
}

CheckResult compileFiles(const PlantFiles& files) {
  TempDir dir(true);
  writePlant(dir, files);
  auto s = freshState();
  DiagnosticList list;
  compileRecorded(*s, list);
  // The count comes from the list itself here, whereas checkFiles takes the one checkPlant
  // returns.
  return collect(list, list.errors());
}

PlantFiles onePlant(const std::string& task1, const std::string& names, const std::string& values,
                    const std::string& control) {
  PlantFiles f;
  std::string list = "154,task1.frm\n";
  // The comma operator puts both effects under the one condition, so a list line and its file
  // appear together or not at all. With names alone the list holds two lines, 154,task1.frm and
  // 152,names.dat.
  if (!names.empty()) list += "152,names.dat\n", f["names.dat"] = names;
  if (!values.empty()) list += "150,values.dat\n", f["values.dat"] = values;
  if (!control.empty()) list += "151,control.dat\n", f["control.dat"] = control;
  f["plant.lst"] = list;
  f["task1.frm"] = task1;
  return f;
}

CheckResult checkExample() {
  TempDir dir(true);
  std::filesystem::copy(std::string(TERVIN_SOURCE_DIR) + "/examples/plant", dir.path(),
                        std::filesystem::copy_options::recursive |
                            std::filesystem::copy_options::overwrite_existing);
  auto s = freshState();
  DiagnosticList list;
  const int errors = checkPlant(*s, list);
  return collect(list, errors);
}

}  // namespace tervin::test
