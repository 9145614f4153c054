# The native entry points, looked up once when the package loads: calling
# through a cached symbol costs a fraction of a lookup by name.
native <- new.env(parent = emptyenv())

entry_points <- c(
  "ModelCreate", "ModelAbsorb", "ModelCheckRows", "ModelField", "ModelState",
  "ModelNearest", "ModelRememberLabels", "ModelSnapshot", "ModelRestore",
  "ModelProblem", "ChooseRadius", "ParseCsvLines"
)

.onLoad <- function(libname, pkgname) {
  for (name in entry_points) {
    native[[name]] <- getNativeSymbolInfo(name, pkgname)
  }
}
