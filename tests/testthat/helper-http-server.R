# Loopback HTTP servers for the download tests (http-server/http_server.py)
# and the model hub tests (http-server/hub_server.py), and small helpers
# around them.

# Starts the server on a copy of the tiny model in a fresh folder; it is
# stopped and the folder removed when the frame `envir` ends. Gives the
# server's base URL and `root`, which holds www/ (what is served) and
# requests.log (what was asked).
start_model_server <- function(envir = parent.frame()) {
  root <- tempfile("http-")
  dir.create(file.path(root, "www"), recursive = TRUE)
  file.copy(real_model_path(), file.path(root, "www", "tiny-chat.gguf"))
  port <- start_loopback_server("http_server.py", file.path(root, "www"), 120, root, envir)
  list(base = sprintf("http://127.0.0.1:%s", port), root = root)
}

# Runs `code(base_url, root)` with the model server running.
with_model_server <- function(code) {
  server <- start_model_server()
  code(server$base, server$root)
}

# Starts http-server/`script` on `folder` for at most `lifetime` seconds and
# gives its port once it listens; it is stopped and `root` removed when the
# frame `envir` ends.
start_loopback_server <- function(script, folder, lifetime, root, envir = parent.frame()) {
  server <- processx::process$new(
    "python3", c(test_path("http-server", script), folder, as.character(lifetime)),
    stdout = "|", stderr = "|")
  withr::defer({
    server$kill()
    unlink(root, recursive = TRUE)
  }, envir = envir)
  port <- character()
  deadline <- Sys.time() + 20
  while (length(port) == 0 && server$is_alive() && Sys.time() < deadline) {
    server$poll_io(500)
    port <- server$read_output_lines(1)
  }
  if (length(port) == 0) stop("the test server ", script, " did not start: ", server$read_all_error())
  port
}

# Runs `code(port)` with http-server/`script` running (see
# start_loopback_server()).
with_loopback_server <- function(script, folder, lifetime, root, code) {
  code(start_loopback_server(script, folder, lifetime, root))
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
# (http-server/hub_server.py), serving the repositories in `repos`: a named list,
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
