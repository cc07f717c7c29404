#' Serve a model over HTTP with llama.cpp's server
#'
#' `serve()` starts llama.cpp's `llama-server` on a model, as a child
#' process of the R session, waits until the model is loaded and returns a
#' server object. The server answers OpenAI-style requests
#' (`/v1/chat/completions` with streaming, JSON-schema `response_format`,
#' tools; `/v1/completions`, `/v1/embeddings`) from any client, serves
#' several requests at once over its slots (continuous batching; requests
#' beyond the slots wait in a queue), and shows llama.cpp's chat page at
#' its URL. [chat_tormaven()] talks to it through ellmer. Install the server
#' once with `install_tormaven(server = TRUE)`.
#'
#' The server is stopped by `server_stop()`, when the server object is
#' garbage collected, and when R exits (also when R is killed or crashes: a small
#' watchdog beside the server stops it then). `server_log()` reads its log.
#'
#' **Access.** By default the server listens on 127.0.0.1 only, so only
#' programs on this computer reach it, and it answers cross-origin requests
#' only from pages served from localhost (so a web page open in the browser
#' cannot use it). Listening on any other address (`host = "0.0.0.0"` for
#' every interface) needs that explicit `host` and always sets an API key:
#' `api_key = NULL` then generates one from the system's secure random
#' source. Clients send the key as `Authorization: Bearer <key>`;
#' `server_api_key()` gives it (the server object shows only its start).
#' The key reaches the server through its environment, not its command
#' line, so other users do not see it in the process list. `api_key = TRUE`
#' sets a generated key on loopback too.
#'
#' **Other clients.** The base URL of the OpenAI-compatible API is
#' `paste0(server$url, "/v1")`; any OpenAI client works with it (the model
#' name is ignored; the key is any text when none is set). See the examples
#' for httr2.
#'
#' @param model The model: a path to a GGUF file, a URL or reference that
#'   [resolve_model()] understands (downloaded once, then cached), or a
#'   model loaded with [model_load()] (its file is served; the server loads
#'   its own copy).
#' @param port TCP port; `NULL` picks a free one.
#' @param parallel Number of slots: requests answered at the same time.
#' @param n_ctx Context size of each slot in tokens (the longest prompt and
#'   answer one request may have); capped by the model's training context.
#' @param n_threads Threads for generation; `NULL` takes the cores that are
#'   free when the server starts. (The engine's threads wait for each other
#'   after every step, so a thread whose core another process takes slows
#'   all of them: on a busy machine fewer threads are faster.)
#' @param ... More command-line options of `llama-server`, named without the
#'   leading dashes (`_` may stand for `-`): `TRUE` gives the option alone,
#'   `FALSE` its `--no-` form, any other single value the option with that
#'   value, e.g. `reasoning_format = "none"`, `temp = 0`. The options that
#'   `serve()` sets itself are refused here.
#' @param host Address to listen on; `"127.0.0.1"` (the default) or another
#'   loopback address keeps the server on this computer; anything else
#'   needs an API key (see Access).
#' @param api_key `NULL` (a key only when `host` is not loopback, generated
#'   then), `TRUE` (a generated key), `FALSE` (no key; refused off loopback)
#'   or the key itself, a string of at least 16 characters.
#' @param open Open the chat page in the browser once the server is up.
#' @param timeout Seconds to wait for the model to load.
#' @param home The install folder holding `bin/llama-server`.
#' @param server A server object from `serve()`.
#' @param n For `server_log()`: the number of last lines; `Inf` for all.
#' @return `serve()`: a server object (class `"tormaven_server"`), whose
#'   fields `url`, `port`, `host`, `model`, `slots`, `n_ctx`, `pid` and
#'   `log` say where and what it serves. `server_stop()`: the object,
#'   invisibly. `server_log()`: a character vector. `server_api_key()`: the
#'   key, or `NULL` when the server has none. `server_running()`: `TRUE` or
#'   `FALSE`.
#' @examplesIf tormaven::backend_available() && tormaven::server_available()
#' server <- serve(tiny_model_path(), parallel = 2, n_ctx = 512)
#' server
#'
#' # Any HTTP client: here httr2, against the OpenAI-style endpoint.
#' if (requireNamespace("httr2", quietly = TRUE)) {
#'   answer <- httr2::request(server$url) |>
#'     httr2::req_url_path("/v1/chat/completions") |>
#'     httr2::req_body_json(list(
#'       messages = list(list(role = "user", content = "Hello!")),
#'       max_tokens = 16)) |>
#'     httr2::req_perform() |>
#'     httr2::resp_body_json()
#'   answer$choices[[1]]$message$content
#' }
#'
#' # Or an OpenAI client in another language, pointed at
#' paste0(server$url, "/v1")
#'
#' tail(server_log(server), 3)
#' server_stop(server)
#' @export
serve <- function(model, port = NULL, parallel = 4L, n_ctx = 4096L, n_threads = NULL, ...,
                  host = "127.0.0.1", api_key = NULL, open = interactive(), timeout = 120,
                  home = tormaven_home()) {
  program <- server_program(home)
  path <- served_model_path(model)
  auto_port <- is.null(port)
  if (!auto_port) port <- check_count(port, min = 1, max = 65535)
  parallel <- check_count(parallel, min = 1, max = 256)
  n_ctx <- check_count(n_ctx, min = 16)
  n_threads <- if (is.null(n_threads)) free_cores() else check_count(n_threads, min = 1, max = 1024)
  check_string(host)
  if (!nzchar(host)) argument_error("host", "an address", host)
  check_flag(open)
  timeout <- check_number(timeout, min = 0)
  key <- server_key(api_key, host)
  extra <- server_options(list(...))
  args <- c("--model", path, "--host", host, "--parallel", parallel,
            "--ctx-size", n_ctx * parallel, "--threads", n_threads,
            "--cors-origins", "localhost", extra)

  attempts <- if (auto_port) 3L else 1L
  for (attempt in seq_len(attempts)) {
    if (auto_port) port <- free_port()
    started <- server_start(program, c(args, "--port", port), key, timeout)
    if (!is.null(started$process)) break
    # A free port picked here may have been taken before the server bound it.
    if (!(auto_port && started$bind_failed && attempt < attempts)) {
      stop(started$message, call. = FALSE)
    }
  }
  url_host <- if (grepl(":", host, fixed = TRUE)) paste0("[", host, "]") else host
  if (host %in% c("0.0.0.0", "::")) url_host <- "127.0.0.1"
  server <- new.env(parent = emptyenv())
  server$url <- sprintf("http://%s:%d", url_host, port)
  server$host <- host
  server$port <- port
  server$model <- path
  server$slots <- parallel
  server$n_ctx <- n_ctx
  server$pid <- started$process$get_pid()
  server$log <- started$log
  server$process <- started$process
  server$key <- key
  class(server) <- "tormaven_server"
  reg.finalizer(server, server_halt, onexit = TRUE)
  if (open) {
    if (!is.null(key)) cli::cli_inform("The chat page asks for the API key: {.code server_api_key(server)}.")
    utils::browseURL(server$url)
  }
  server
}

#' @rdname serve
#' @export
server_stop <- function(server) {
  check_server(server)
  server_halt(server)
  invisible(server)
}

#' @rdname serve
#' @export
server_log <- function(server, n = Inf) {
  check_server(server)
  if (!is.infinite(n)) n <- check_count(n, min = 0)
  lines <- if (file.exists(server$log)) readLines(server$log, warn = FALSE) else character()
  utils::tail(lines, n)
}

#' @rdname serve
#' @export
server_api_key <- function(server) {
  check_server(server)
  server$key
}

#' @rdname serve
#' @export
server_running <- function(server) {
  check_server(server)
  !is.null(server$process) && server$process$is_alive()
}

#' @rdname serve
#' @export
server_available <- function(home = tormaven_home()) {
  file.exists(file.path(home, "bin", "llama-server"))
}

#' @export
format.tormaven_server <- function(x, ...) {
  running <- !is.null(x$process) && x$process$is_alive()
  key <- if (is.null(x$key)) "none" else paste0(substr(x$key, 1, 8), "... (server_api_key())")
  c(paste("<tormaven_server>", x$url, if (running) "(running)" else "(stopped)"),
    fact_lines(c("model", "slots", "process id", "API key", "log"),
               c(x$model, sprintf("%d, %d tokens each", x$slots, x$n_ctx), x$pid, key, x$log)))
}

#' @export
print.tormaven_server <- function(x, ...) {
  writeLines(format(x, ...))
  invisible(x)
}

check_server <- function(server) {
  if (!inherits(server, "tormaven_server")) argument_error("server", "a server from serve()", server)
}

# Ends the server's process (and anything it started) if it still runs.
server_halt <- function(server) {
  process <- server$process
  if (!is.null(process) && process$is_alive()) {
    process$kill_tree()
    process$wait(2000)
  }
  invisible()
}

# The installed llama-server program, or an error saying how to get it.
server_program <- function(home) {
  program <- file.path(home, "bin", "llama-server")
  if (!file.exists(program)) {
    stop(sprintf("no llama-server in %s: install it with install_tormaven(server = TRUE)",
                 file.path(home, "bin")), call. = FALSE)
  }
  program
}

# The file to serve: a model handle's own file, else a path or reference.
served_model_path <- function(model) {
  if (inherits(model, "tormaven_model")) {
    facts <- handle_facts(model)
    if (is.null(facts) || !nzchar(facts[["path"]])) {
      argument_error("model", "a live model (this one is released)", model)
    }
    return(facts[["path"]])
  }
  check_string(model, "model")
  path <- resolve_model(model)
  if (!file.exists(path)) argument_error("model", "a model file that exists", model)
  normalizePath(path)
}

# The cores not busy with other processes now: the machine's cores less the
# other runnable processes (Linux's /proc/loadavg; all cores elsewhere).
free_cores <- function() {
  cores <- parallel::detectCores()
  if (is.na(cores)) return(1L)
  line <- tryCatch(readLines("/proc/loadavg", n = 1L, warn = FALSE), error = function(e) "",
                   warning = function(w) "")
  running <- suppressWarnings(as.integer(sub("/.*", "", strsplit(line, " ")[[1]][4])))
  if (length(running) != 1 || is.na(running)) return(as.integer(cores))
  # This R process is one of the running ones.
  as.integer(max(1L, min(cores, cores - (running - 1L))))
}

loopback_host <- function(host) {
  grepl("^127\\.", host) || host %in% c("::1", "localhost")
}

# The API key the server gets (NULL for none), by `api_key` and `host`.
server_key <- function(api_key, host) {
  loopback <- loopback_host(host)
  if (is.null(api_key)) api_key <- !loopback
  if (isFALSE(api_key)) {
    if (!loopback) {
      stop(sprintf("a server listening on %s (not loopback) needs an API key: leave `api_key` NULL to generate one",
                   host), call. = FALSE)
    }
    return(NULL)
  }
  if (isTRUE(api_key)) return(generate_api_key())
  check_string(api_key)
  if (nchar(api_key) < 16 || grepl("[[:space:],]", api_key)) {
    argument_error("api_key", "TRUE, FALSE, NULL or a key of at least 16 characters without spaces or commas",
                   api_key)
  }
  api_key
}

# 32 bytes from the system's secure random source, in hex.
generate_api_key <- function() {
  if (!file.exists("/dev/urandom")) {
    stop("no secure random source (/dev/urandom) to generate an API key: pass your own as `api_key`",
         call. = FALSE)
  }
  con <- file("/dev/urandom", "rb", raw = TRUE)
  on.exit(close(con))
  paste0("tmv-", paste(format(as.hexmode(as.integer(readBin(con, "raw", 32))), width = 2),
                       collapse = ""))
}

# Options serve() sets itself (long and short names), refused in `...`.
managed_options <- c("model", "m", "host", "port", "parallel", "np", "ctx-size", "c", "threads",
                     "t", "api-key", "api-key-file", "cors-origins", "hf-repo", "hf-file",
                     "model-url", "mu", "hf", "hfr", "hff")

# `...` of serve() as command-line options.
server_options <- function(options) {
  if (length(options) == 0) return(character())
  given <- names(options)
  if (is.null(given)) given <- rep("", length(options))
  names <- gsub("_", "-", given)
  out <- character()
  for (i in seq_along(options)) {
    name <- names[[i]]
    value <- options[[i]]
    if (!nzchar(name)) stop("the options in `...` must be named (e.g. `temp = 0.5`)", call. = FALSE)
    if (name %in% managed_options) {
      stop(sprintf("`%s` is set by serve() itself; use its own argument", given[[i]]),
           call. = FALSE)
    }
    if (!is.atomic(value) || length(value) != 1 || is.na(value)) {
      argument_error(given[[i]], "a single value (not NA)", value)
    }
    out <- c(out, if (isTRUE(value)) paste0("--", name)
                  else if (isFALSE(value)) paste0("--no-", name)
                  else c(paste0("--", name), format(value, scientific = FALSE, trim = TRUE)))
  }
  out
}

# Starts the server and waits until it answers its health endpoint. A list:
# `process` and `log` when it runs; `message` (the server's own words) and
# whether binding the port failed when it did not.
server_start <- function(program, args, key, timeout) {
  log <- tempfile("llama-server-", fileext = ".log")
  # The engine looks for its compute backends beside the program (lib/).
  wd <- dirname(normalizePath(program))
  command <- server_command(program, as.character(args))
  process <- processx::process$new(command[[1]], command[-1], env = server_env(key), wd = wd,
                                   stdin = if (length(command) > length(args) + 1) "|",
                                   stdout = log, stderr = "2>&1", cleanup = TRUE,
                                   cleanup_tree = TRUE)
  host <- args[[which(args == "--host") + 1]]
  if (host %in% c("0.0.0.0", "::")) host <- "127.0.0.1"
  port <- args[[which(args == "--port") + 1]]
  deadline <- Sys.time() + timeout
  repeat {
    if (!process$is_alive()) {
      lines <- readLines(log, warn = FALSE)
      return(list(message = server_failure(lines, process$get_exit_status()),
                  bind_failed = any(grepl("couldn't bind|address already in use", lines,
                                          ignore.case = TRUE))))
    }
    if (identical(health_status(host, port), 200L)) return(list(process = process, log = log))
    if (Sys.time() > deadline) {
      process$kill_tree()
      return(list(message = paste(c(sprintf("llama-server did not get ready within %s s; its last lines:",
                                             format(timeout)),
                                    utils::tail(readLines(log, warn = FALSE), 10)), collapse = "\n"),
                  bind_failed = FALSE))
    }
    Sys.sleep(0.05)
  }
}

# The server's command line. Where bash is found, the server starts from a
# bash that starts a watchdog and then becomes the server (exec: the process
# R manages is the server itself). The watchdog reads the pipe R holds on
# the server's standard input and stops the server when that pipe closes,
# which happens however this R session ends, a crash or SIGKILL included;
# it ends by itself when the server does, so it never signals a stranger.
server_command <- function(program, args) {
  bash <- Sys.which("bash")
  if (.Platform$OS.type != "unix" || !nzchar(bash)) return(c(program, args))
  script <- paste(
    "exec 3<&0 0</dev/null",
    "server=$$",
    "(",
    "  while kill -0 \"$server\" 2>/dev/null; do",
    "    read -r -t 1 _ <&3; status=$?",
    "    if [ \"$status\" -eq 0 ] || [ \"$status\" -gt 128 ]; then continue; fi",
    "    kill -TERM \"$server\" 2>/dev/null",
    "    for i in 1 2 3 4 5 6 7 8 9 10; do kill -0 \"$server\" 2>/dev/null || exit 0; sleep 0.5; done",
    "    kill -KILL \"$server\" 2>/dev/null; exit 0",
    "  done",
    ") &",
    "exec \"$@\"", sep = "\n")
  c(unname(bash), "-c", script, "llama-server", program, args)
}

# The child's environment: this session's, without the variables through
# which llama-server would take settings (they would override serve()'s),
# and with the API key where one is set.
server_env <- function(key) {
  env <- Sys.getenv()
  env <- env[!grepl("^LLAMA_(ARG_|API_KEY)", names(env))]
  env <- c(as.list(env), if (!is.null(key)) list(LLAMA_API_KEY = key))
  unlist(env)
}

# The error for a server that stopped at start: its own error lines.
server_failure <- function(lines, status) {
  errors <- grep("error|failed|couldn't|invalid|unknown|not found|cannot", lines,
                 ignore.case = TRUE, value = TRUE)
  shown <- if (length(errors) > 0) utils::tail(errors, 6) else utils::tail(lines, 10)
  paste(c(sprintf("llama-server stopped at start (exit status %s):", format(status)), shown),
        collapse = "\n")
}

# The HTTP status of GET /health, or NULL when nothing answers.
health_status <- function(host, port) {
  con <- tryCatch(suppressWarnings(socketConnection(host, as.integer(port), open = "r+b",
                                                    blocking = TRUE, timeout = 2)),
                  error = function(e) NULL)
  if (is.null(con)) return(NULL)
  on.exit(close(con))
  writeLines(sprintf("GET /health HTTP/1.0\r\nHost: %s:%s\r\n\r", host, port), con, sep = "\n")
  first <- tryCatch(readLines(con, n = 1, warn = FALSE), error = function(e) character())
  if (length(first) == 0) return(NULL)
  status <- suppressWarnings(as.integer(sub("^HTTP/[0-9.]+ ([0-9]+).*", "\\1", first)))
  if (is.na(status)) NULL else status
}
