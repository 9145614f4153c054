// Every .Call entry point of the package with its count of arguments: the one
// list from which they are declared and registered with R.
//
// Registered counts make R refuse a call with too few arguments, which would
// otherwise hand the C function whatever its registers hold. The names are
// the exported ones, so .Call("Name", ..., PACKAGE = "kelpvane") and
// getNativeSymbolInfo() find them, and useDynLib(.fixes = "C_") gives the
// package's R code the objects C_Name.
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

#define KELPVANE_ENTRY_POINTS(X)  \
  X(CreateCenters, 1)             \
  X(AddPoint, 2)                  \
  X(RemovePoints, 2)              \
  X(GetPoint, 3)                  \
  X(GetAllPoints, 3)              \
  X(RadiusSearch, 4)              \
  X(DeserializeFlann, 2)          \
  X(CreateRelations, 0)           \
  X(AddRelations, 2)              \
  X(AgeRelations, 2)              \
  X(DeleteNodes, 2)               \
  X(GetRelations, 1)              \
  X(DeserializeRelations, 2)      \
  X(ModelCreate, 13)              \
  X(ModelAbsorb, 7)               \
  X(ModelAbsorbRow, 4)            \
  X(ModelTakesRows, 2)            \
  X(ModelCheckRows, 2)            \
  X(ModelField, 2)                \
  X(ModelState, 2)                \
  X(ModelCounts, 1)               \
  X(ModelMacro, 2)                \
  X(ModelHistory, 1)              \
  X(ModelValidity, 1)             \
  X(ModelPredict, 3)              \
  X(ModelPredictRows, 3)          \
  X(MacroNumbers, 4)              \
  X(ChooseRadius, 2)              \
  X(ModelSnapshot, 1)             \
  X(ModelRestore, 1)              \
  X(ModelCopy, 1)                 \
  X(ModelProblem, 1)              \
  X(ModelMerge, 1)                \
  X(ModelSettingsChecked, 1)      \
  X(ModelAdoptSettings, 2)        \
  X(ParseCsvChunk, 8)             \
  X(CsvLineFields, 2)              \
  X(ParseTimestamps, 1)            \
  X(LinesOpen, 2)                 \
  X(LinesRead, 2)                 \
  X(LinesClose, 1)

// The parameter list of an entry point of n arguments.
#define KELPVANE_ARGS_0 void
#define KELPVANE_ARGS_1 SEXP
#define KELPVANE_ARGS_2 SEXP, SEXP
#define KELPVANE_ARGS_3 SEXP, SEXP, SEXP
#define KELPVANE_ARGS_4 SEXP, SEXP, SEXP, SEXP
#define KELPVANE_ARGS_5 SEXP, SEXP, SEXP, SEXP, SEXP
#define KELPVANE_ARGS_6 SEXP, SEXP, SEXP, SEXP, SEXP, SEXP
#define KELPVANE_ARGS_7 SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP
#define KELPVANE_ARGS_8 SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP
#define KELPVANE_ARGS_9 SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP
#define KELPVANE_ARGS_10 SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP
#define KELPVANE_ARGS_11 SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP
#define KELPVANE_ARGS_12 SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP
#define KELPVANE_ARGS_13 SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP

#define KELPVANE_DECLARE(name, n) SEXP name(KELPVANE_ARGS_##n);
// R's table holds every routine as DL_FUNC; the cast goes through void (*)(),
// the one function type a cast to and from is not flagged.
#define KELPVANE_ROW(name, n) \
  {#name, reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(&name)), n},

extern "C" {
KELPVANE_ENTRY_POINTS(KELPVANE_DECLARE)
}

namespace kelpvane {
// Defined with the model's holder, in model_holder.cpp.
void register_model_class(DllInfo* dll);
}  // namespace kelpvane

extern "C" attribute_visible void R_init_kelpvane(DllInfo* dll) {
  static const R_CallMethodDef entry_points[] = {
      KELPVANE_ENTRY_POINTS(KELPVANE_ROW){nullptr, nullptr, 0}};
  R_registerRoutines(dll, nullptr, entry_points, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  kelpvane::register_model_class(dll);
}
