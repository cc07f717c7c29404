#' The package's files: caches, clearing them, uninstalling
#'
#' Everything tormaven keeps besides the installed backend lives in one
#' per-user cache folder, `tools::R_user_dir("tormaven", "cache")`:
#' * `models`: the models [resolve_model()] downloads (the environment
#'   variable `TORMAVEN_CACHE_DIR` names another folder), those named on a
#'   model hub in its folder `hub`;
#' * `build`: the downloads and build folders of [install_tormaven()], about
#'   450 MB, which make a second install take seconds (the environment
#'   variable `TORMAVEN_BUILD_CACHE` names another folder).
#'
#' `tormaven_cache_dir()` gives these folders. `tormaven_cache_clear()`
#' deletes them. In a folder named by an environment variable it deletes only
#' what tormaven put there (model files and partial downloads; the build's
#' own folders), never the folder's other contents.
#'
#' `uninstall_tormaven()` unloads the backend and deletes what
#' [install_tormaven()] installed in `home` (the backend and engine
#' libraries, the small model, the build log) and, with `cache = TRUE`, the
#' caches. The R package itself is removed with [utils::remove.packages()].
#'
#' @param which Which cache: `"models"`, `"build"`, or for
#'   `tormaven_cache_clear()` both (`c("models", "build")`).
#' @param home The install folder.
#' @param cache Also clear the caches.
#' @return `tormaven_cache_dir()`: paths named by `which`.
#'   `tormaven_cache_clear()` and `uninstall_tormaven()`: the paths deleted,
#'   invisibly.
#' @examples
#' tormaven_cache_dir()
#' \dontrun{
#' tormaven_cache_clear("models")
#' uninstall_tormaven()
#' }
#' @export
tormaven_cache_dir <- function(which = c("models", "build")) {
  which <- match.arg(which, several.ok = TRUE)
  root <- tools::R_user_dir("tormaven", "cache")
  dirs <- c(models = Sys.getenv("TORMAVEN_CACHE_DIR"), build = Sys.getenv("TORMAVEN_BUILD_CACHE"))
  dirs[!nzchar(dirs)] <- file.path(root, names(dirs)[!nzchar(dirs)])
  dirs[which]
}

#' @rdname tormaven_cache_dir
#' @export
tormaven_cache_clear <- function(which = c("models", "build")) {
  which <- match.arg(which, several.ok = TRUE)
  dirs <- tormaven_cache_dir(which)
  root <- tools::R_user_dir("tormaven", "cache")
  # What tormaven writes into a cache folder given by an environment variable.
  own <- list(models = "(\\.gguf|\\.part-[A-Za-z0-9]{6})$|^hub$",
              build = "^(npm|llama\\.cpp-.*|engine-.*|llama-build-.*|backend-build-.*|backend-tests-.*)$")
  deleted <- character()
  for (w in which) {
    dir <- dirs[[w]]
    if (!dir.exists(dir)) next
    if (identical(normalizePath(dir), normalizePath(file.path(root, w), mustWork = FALSE))) {
      targets <- dir
    } else {
      targets <- list.files(dir, pattern = own[[w]], full.names = TRUE, all.files = TRUE)
    }
    unlink(targets, recursive = TRUE, force = TRUE)
    deleted <- c(deleted, targets)
  }
  invisible(deleted)
}

#' @rdname tormaven_cache_dir
#' @export
uninstall_tormaven <- function(home = tormaven_home(), cache = TRUE) {
  home <- check_path(home)
  check_flag(cache)
  backend_free()
  backend_unload()
  targets <- file.path(home, c("lib", "models", "build.log", "backend-sources.md5"))
  targets <- targets[file.exists(targets)]
  unlink(targets, recursive = TRUE, force = TRUE)
  # The install folder itself goes when nothing of anyone else's is left.
  if (dir.exists(home) && length(list.files(home, all.files = TRUE, no.. = TRUE)) == 0) {
    unlink(home, recursive = TRUE)
    targets <- c(targets, home)
  }
  if (cache) targets <- c(targets, tormaven_cache_clear())
  invisible(targets)
}

# Runs `code` with the environment variables in `vars` (a named character
# vector) set, restoring them afterwards.
with_env <- function(vars, code) {
  old <- Sys.getenv(names(vars), unset = NA, names = TRUE)
  on.exit({
    unset <- is.na(old)
    if (any(unset)) Sys.unsetenv(names(old)[unset])
    if (any(!unset)) do.call(Sys.setenv, as.list(old[!unset]))
  })
  do.call(Sys.setenv, as.list(vars))
  force(code)
}

# Runs `code` with the model cache in the package's cache folder.
with_model_cache <- function(code) {
  with_env(c(TORMAVEN_CACHE_DIR = tormaven_cache_dir("models")), code)
}
