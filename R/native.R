# The native entry points, looked up once when the package loads: calling
# through a cached symbol costs a fraction of a lookup by name, which matters
# in the per-point loop of update().
native <- new.env(parent = emptyenv())

entry_points <- c(
  "CreateCenters", "AddPoint", "RemovePoints", "GetAllPoints", "RadiusSearch",
  "SearchAndPull", "DeserializeFlann", "CreateRelations", "AddRelations", "AgeRelations",
  "DeleteNodes", "GetRelations", "DeserializeRelations"
)

.onLoad <- function(libname, pkgname) {
  for (name in entry_points) {
    native[[name]] <- getNativeSymbolInfo(name, pkgname)
  }
  native$no_address <- methods::new("externalptr")
}

# TRUE for a handle that came back from saveRDS()/readRDS() without its
# address, and for the NULL of a model that has seen no point yet.
lost <- function(handle) {
  is.null(handle) || identical(handle, native$no_address)
}

# The restore entry points build only for a handle that has lost its address;
# a serialized copy of a live handle is such a one, so this rebuilds on demand.
addressless <- function(handle) unserialize(serialize(handle, NULL))
