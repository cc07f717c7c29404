# Installs R packages from CRAN by name, pinned version and the sha256 of
# their source tarball, in the order given (dependencies first), where the
# installed version is older than the pin. Used by setup.sh for what Debian's
# r-cran-* packages are too old for; safe to run again.
#
#   Rscript scripts/cran-install.R "name version sha256" ...
#
# The repository is R's configured CRAN mirror (option repos). The packages
# go into R's site library, or into CRAN_INSTALL_LIB when that is set.
pins <- commandArgs(trailingOnly = TRUE)
lib <- Sys.getenv("CRAN_INSTALL_LIB", .Library.site[1])
repo <- getOption("repos")[["CRAN"]]
if (is.null(repo) || !nzchar(repo) || repo == "@CRAN@") stop("no CRAN mirror is configured (option repos)")
dir.create(lib, recursive = TRUE, showWarnings = FALSE)
work <- tempfile("cran-install-")
dir.create(work)
on.exit(unlink(work, recursive = TRUE))

installed_version <- function(name) {
  path <- find.package(name, lib.loc = unique(c(lib, .libPaths())), quiet = TRUE)
  if (length(path) == 0) return(package_version("0.0"))
  package_version(read.dcf(file.path(path[1], "DESCRIPTION"), "Version")[1, 1])
}

sha256 <- function(file) {
  sub(" .*", "", system2("sha256sum", shQuote(file), stdout = TRUE))
}

for (pin in pins) {
  parts <- strsplit(trimws(pin), "[[:space:]]+")[[1]]
  stopifnot(length(parts) == 3)
  name <- parts[1]
  version <- parts[2]
  want <- parts[3]
  if (installed_version(name) >= package_version(version)) next
  file <- file.path(work, sprintf("%s_%s.tar.gz", name, version))
  # The current version is in src/contrib, earlier ones in its Archive.
  urls <- c(sprintf("%s/src/contrib/%s_%s.tar.gz", repo, name, version),
            sprintf("%s/src/contrib/Archive/%s/%s_%s.tar.gz", repo, name, name, version))
  got <- FALSE
  for (url in urls) {
    got <- tryCatch(utils::download.file(url, file, quiet = TRUE, mode = "wb") == 0,
                    error = function(e) FALSE, warning = function(w) FALSE)
    if (got) break
  }
  if (!got) stop(sprintf("could not download %s %s from %s", name, version, repo))
  if (!identical(sha256(file), want)) {
    stop(sprintf("sha256 mismatch for %s %s: expected %s, got %s", name, version, want, sha256(file)))
  }
  message(sprintf("installing %s %s into %s", name, version, lib))
  log <- file.path(work, "install.log")
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "INSTALL", "--no-multiarch", "-l", shQuote(lib), shQuote(file)),
                    stdout = log, stderr = log)
  if (!identical(status, 0L)) {
    writeLines(utils::tail(readLines(log), 30))
    stop(sprintf("installing %s %s failed", name, version))
  }
}
