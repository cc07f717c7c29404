#' Load, initialise and release the backend library
#'
#' `backend_load()` opens the backend library at `path` and looks up its
#' functions; until it succeeds every other function stops with "Backend
#' library is not loaded. Please run install_tormaven() first.". Loading the
#' same library again is allowed. `backend_unload()` forgets the loaded
#' functions (the library itself stays in memory; live handles are then
#' cleared without calling the backend).
#'
#' `backend_init()` starts the backend and `backend_free()` shuts it down
#' (`backend_free()` does nothing when no backend is loaded).
#' `set_verbosity()` sets how much the backend reports on stderr: 0 silent
#' (the default of our own backend), 1 errors, 2 warnings, 3 information,
#' 4 debugging; our own backend clamps other values into 0 to 4.
#'
#' @param path Path of the backend shared library: a single string (`~` is
#'   expanded).
#' @param level Verbosity level, a single whole number.
#' @return `NULL`, invisibly.
#' @examplesIf tormaven::backend_available()
#' # The package loads the installed backend by itself; loading it again is
#' # allowed.
#' backend_load(file.path(tormaven_home(), "lib",
#'                        paste0("libtormaven_backend", .Platform$dynlib.ext)))
#' backend_init()
#' set_verbosity(0)
#' @export
backend_load <- function(path) {
  rpc_state$applied <- NA_character_
  .Call(c_tormaven_api_init, check_path(path))
  invisible(NULL)
}

#' @rdname backend_load
#' @export
backend_unload <- function() {
  .Call(c_tormaven_api_reset)
  invisible(NULL)
}

#' @rdname backend_load
#' @export
backend_init <- function() {
  .Call(c_r_backend_init)
  invisible(NULL)
}

#' @rdname backend_load
#' @export
backend_free <- function() {
  .Call(c_r_backend_free)
  invisible(NULL)
}

#' @rdname backend_load
#' @export
set_verbosity <- function(level) {
  .Call(c_r_set_verbosity, check_count(level))
  invisible(NULL)
}
