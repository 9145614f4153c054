# Calls an entry point of the package's native library by name.
native <- function(name, ...) .Call(name, ..., PACKAGE = "kelpvane")

# What R gives back for a handle after saving and reloading it.
reloaded <- function(handle) unserialize(serialize(handle, NULL))
