# What happens when the package is loaded and attached: the configured or
# installed backend is loaded (see load_configured_backend()), and what the
# user should know about it is said once the package is attached.

load_state <- new.env(parent = emptyenv())

.onLoad <- function(libname, pkgname) {
  load_state$message <- load_configured_backend()
}

.onAttach <- function(libname, pkgname) {
  if (!is.null(load_state$message)) packageStartupMessage(load_state$message)
}
