# A loopback HTTP server for the download tests (http-server/http_server.py),
# and small helpers around it.

# Starts the server on a copy of the tiny model in a fresh folder; it is
# stopped and the folder removed when the frame `envir` ends. Gives the
# server's base URL and `root`, which holds www/ (what is served) and
# requests.log (what was asked).
start_model_server <- function(envir = parent.frame()) {
  root <- tempfile("http-")
  dir.create(file.path(root, "www"), recursive = TRUE)
  file.copy(real_model_path(), file.path(root, "www", "tiny-chat.gguf"))
  server <- processx::process$new(
    "python3", c(test_path("http-server", "http_server.py"), file.path(root, "www"), "120"),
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
  if (length(port) == 0) stop("the test HTTP server did not start: ", server$read_all_error())
  list(base = sprintf("http://127.0.0.1:%s", port), root = root)
}

# Runs `code(base_url, root)` with the server running.
with_model_server <- function(code) {
  server <- start_model_server()
  code(server$base, server$root)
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
