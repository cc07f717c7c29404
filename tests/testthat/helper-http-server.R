# A loopback HTTP server for the download tests (real/http_server.py), and
# small helpers around it.

# Starts the server on a copy of the tiny model in a fresh folder, runs
# `code(base_url, root)` and stops the server whatever happens. `root` holds
# www/ (what is served) and requests.log (what was asked).
with_model_server <- function(code) {
  root <- tempfile("http-")
  dir.create(file.path(root, "www"), recursive = TRUE)
  file.copy(real_model_path(), file.path(root, "www", "tiny-chat.gguf"))
  with_loopback_server("http_server.py", file.path(root, "www"), 120, root,
                       function(port) code(sprintf("http://127.0.0.1:%s", port), root))
}

# Runs real/`script` on `folder` for at most `lifetime` seconds, calls
# `code(port)` once it listens, then stops it and removes `root`.
with_loopback_server <- function(script, folder, lifetime, root, code) {
  server <- processx::process$new(
    "python3", c(test_path("real", script), folder, as.character(lifetime)),
    stdout = "|", stderr = "|")
  on.exit({
    server$kill()
    unlink(root, recursive = TRUE)
  }, add = TRUE)
  port <- character()
  deadline <- Sys.time() + 20
  while (length(port) == 0 && server$is_alive() && Sys.time() < deadline) {
    server$poll_io(500)
    port <- server$read_output_lines(1)
  }
  if (length(port) == 0) stop("the test server ", script, " did not start: ", server$read_all_error())
  code(port)
}

requests <- function(root) {
  log <- file.path(root, "requests.log")
  if (file.exists(log)) readLines(log) else character()
}

# Sets environment variables for the length of `code`.
with_env <- function(vars, code) {
  old <- Sys.getenv(names(vars), unset = NA, names = TRUE)
  on.exit(for (name in names(old)) {
    if (is.na(old[[name]])) Sys.unsetenv(name) else do.call(Sys.setenv, as.list(old[name]))
  }, add = TRUE)
  do.call(Sys.setenv, as.list(vars))
  force(code)
}

# A loopback server that answers like the Hugging Face hub
# (real/hub_server.py), serving the repositories in `repos`: a named list,
# "owner/repo" = a named list of file path = source file (or, for the
# control files .token, .damaged, .cut, .norange, their lines). Runs
# `code(endpoint, root)` with the hub's address, the model cache in a fresh
# folder (TORMAVEN_CACHE_DIR; the hub's own cache variables cleared) and
# stops the server whatever happens. `root` holds requests.log.
with_hub_server <- function(repos, code) {
  root <- tempfile("hub-")
  for (repo in names(repos)) {
    for (file in names(repos[[repo]])) {
      target <- file.path(root, "repos", repo, file)
      dir.create(dirname(target), recursive = TRUE, showWarnings = FALSE)
      if (startsWith(basename(file), ".")) writeLines(repos[[repo]][[file]], target)
      else file.copy(repos[[repo]][[file]], target)
    }
  }
  dir.create(file.path(root, "repos"), showWarnings = FALSE)
  with_loopback_server("hub_server.py", file.path(root, "repos"), 300, root, function(port) {
    endpoint <- sprintf("http://127.0.0.1:%s", port)
    with_env(c(MODEL_ENDPOINT = endpoint, HF_ENDPOINT = "", TORMAVEN_CACHE_DIR = file.path(root, "cache"),
               LLAMA_CACHE = "", HF_HUB_CACHE = "", HUGGINGFACE_HUB_CACHE = "", HF_HOME = "",
               HF_TOKEN = ""),
             code(endpoint, root))
  })
}
