# The llm_*() verbs' on-disk cache: one small file per answer, in a
# subfolder named by the first two hex digits of its key, written to a
# temporary name and renamed into place, so a reader never sees half a file
# and two R processes sharing the folder at worst write the same answer
# twice. The key is the SHA-256 hash of the model file's hash, the answer's
# grammar and budget, the settings, whether label probabilities were asked
# for, and the whole prompt (template, instruction and row text).

llm_cache_format <- "tormaven-llm-cache-1"
llm_cache_index <- "model-hashes.rds"

# The cache folder from llm_use()'s `.cache`: "" for none.
llm_cache_folder <- function(x) {
  if (isFALSE(x)) return("")
  if (isTRUE(x)) return(file.path(tools::R_user_dir("tormaven", "cache"), "llm"))
  if (!is.character(x) || length(x) != 1L || is.na(x)) {
    argument_error(".cache", "a folder, TRUE, FALSE, \"\" or NULL", x)
  }
  if (!nzchar(x)) return("")
  path.expand(x)
}

# What a call's answers are cached under, or NULL when caching is off or the
# answers are drawn with a random seed.
llm_cache_open <- function(model, task, settings, confidence) {
  dir <- llm_state$cache
  if (!nzchar(dir) || (settings$temperature > 0 && settings$seed < 0)) return(NULL)
  settings <- settings[order(names(settings))]
  base <- paste(c(llm_cache_format, llm_model_hash(model, dir),
                  if (is.null(task$grammar)) "" else task$grammar, task$max_tokens,
                  paste(names(settings), vapply(settings, function(v) format(v, digits = 17), ""),
                        sep = "=", collapse = ";"),
                  confidence), collapse = "\x1f")
  list(dir = dir, base = cli::hash_sha256(enc2utf8(base)))
}

llm_cache_files <- function(cache, prompts) {
  keys <- cli::hash_sha256(paste0(cache$base, "\x1f", prompts))
  file.path(cache$dir, substr(keys, 1L, 2L), paste0(keys, ".rds"))
}

# list(text, probabilities) for the prompts: NA text (and NA
# probabilities) where the cache has no answer.
llm_cache_get <- function(cache, prompts, n_labels) {
  n <- length(prompts)
  out <- list(text = rep(NA_character_, n), probabilities = matrix(NA_real_, n, n_labels))
  if (is.null(cache) || n == 0L) return(out)
  files <- llm_cache_files(cache, prompts)
  for (i in which(file.exists(files))) {
    entry <- tryCatch(readRDS(files[i]), error = function(e) NULL)
    if (!is.list(entry) || !is.character(entry$text) || length(entry$text) != 1L) next
    out$text[i] <- entry$text
    if (length(entry$probabilities) == ncol(out$probabilities)) {
      out$probabilities[i, ] <- entry$probabilities
    }
  }
  out
}

# Stores the answers of one batch (those that are not NA).
llm_cache_put <- function(cache, prompts, got) {
  if (is.null(cache)) return(invisible())
  files <- llm_cache_files(cache, prompts)
  for (i in which(!is.na(got$text))) {
    entry <- list(text = got$text[i],
                  probabilities = if (!is.null(got$probabilities)) got$probabilities[i, ])
    llm_cache_write(entry, files[i])
  }
  invisible()
}

llm_cache_write <- function(value, file) {
  dir.create(dirname(file), recursive = TRUE, showWarnings = FALSE)
  temp <- tempfile(".part-", tmpdir = dirname(file))
  saveRDS(value, temp)
  if (!file.rename(temp, file)) unlink(temp)
}

# The SHA-256 hash of the model's file. Hashing a file of gigabytes takes
# seconds, so the hash is kept, in this session and in the cache folder,
# with the file's path, size, modification and change times, and computed
# again only when one of them changes (a file rewritten or replaced gets a
# new change time).
llm_model_hash <- function(model, dir) {
  stamp <- llm_model_stamp(model)
  known <- llm_state$hashes[[stamp$key]]
  if (!is.null(known)) return(known)
  index_file <- file.path(dir, llm_cache_index)
  index <- if (file.exists(index_file)) tryCatch(readRDS(index_file), error = function(e) NULL)
  if (!is.character(index)) index <- character()
  hash <- if (stamp$key %in% names(index)) index[[stamp$key]] else cli::hash_file_sha256(stamp$path)
  llm_state$hashes[[stamp$key]] <- hash
  if (!stamp$key %in% names(index)) {
    index[[stamp$key]] <- hash
    llm_cache_write(index, index_file)
  }
  hash
}

# The model's file and what identifies its version: list(path, key), the
# key made of the path, size, modification and change times.
llm_model_stamp <- function(model) {
  facts <- handle_facts(model)
  if (is.null(facts)) stop("cannot tell which file the model was loaded from", call. = FALSE)
  path <- normalizePath(facts[["path"]], mustWork = FALSE)
  info <- file.info(path, extra_cols = FALSE)
  if (is.na(info$size)) stop("the model file ", path, " is gone; load the model again", call. = FALSE)
  list(path = path, key = paste(path, format(info$size, scientific = FALSE),
                                format(as.numeric(info$mtime), digits = 17),
                                format(as.numeric(info$ctime), digits = 17), sep = "|"))
}

#' @rdname llm_use
#' @export
llm_cache_clear <- function(path = NULL) {
  if (is.null(path)) {
    path <- if (nzchar(llm_state$cache)) llm_state$cache else llm_cache_folder(TRUE)
  }
  path <- check_path(path, "path")
  if (!dir.exists(path)) return(invisible(character()))
  # Only what the verbs write: answer files in two-digit subfolders, their
  # temporary files, and the index of model hashes.
  subdirs <- list.files(path, pattern = "^[0-9a-f]{2}$", full.names = TRUE)
  files <- c(list.files(subdirs, pattern = "^([0-9a-f]{64}\\.rds|\\.part-.*)$", full.names = TRUE,
                        all.files = TRUE),
             list.files(path, pattern = paste0("^(", gsub(".", "\\.", llm_cache_index, fixed = TRUE),
                                               "|\\.part-.*)$"), full.names = TRUE, all.files = TRUE))
  unlink(files, force = TRUE)
  empty <- subdirs[lengths(lapply(subdirs, list.files, all.files = TRUE, no.. = TRUE)) == 0L]
  unlink(empty, recursive = TRUE, force = TRUE)
  invisible(c(files, empty))
}
