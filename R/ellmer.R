#' Chat with a local model through ellmer
#'
#' `chat_tormaven()` returns an [ellmer](https://ellmer.tidyverse.org) `Chat`
#' that talks to llama.cpp's server on this computer (see [serve()]), so
#' everything written for ellmer works with a local model: `$chat()`,
#' `$stream()`, `$chat_structured()` with `ellmer::type_object()`, tools
#' registered with `$register_tool()`, and `ellmer::parallel_chat()`, whose
#' requests the server answers over its slots at once (requests beyond the
#' slots wait their turn). Packages built on ellmer take it too, such as
#' mall: `mall::llm_use(chat_tormaven(model))`.
#'
#' Given a server from [serve()], the chat uses it. Given a model (a path,
#' a reference for [resolve_model()] or a model from [model_load()]), it
#' starts a server with `serve(model, ...)` that lives as long as the chat
#' (and its copies) do: it is stopped when they are garbage collected or R
#' exits. No OpenAI account or key is involved; a server with an API key
#' gets it from the server object.
#'
#' ellmer is a suggested package: install it to use this function.
#'
#' @param model_or_server A server from [serve()], or a model to serve.
#' @param system_prompt A system prompt for the chat, or `NULL`.
#' @param params Model parameters from `ellmer::params()` (e.g.
#'   `temperature`, `max_tokens`, `seed`), or `NULL`.
#' @param ... Options for [serve()] when a server is started (e.g.
#'   `parallel`, `n_ctx`).
#' @param echo,api_args Passed to `ellmer::chat_openai_compatible()`.
#' @return An ellmer `Chat` object.
#' @examplesIf tormaven::backend_available() && tormaven::server_available() && requireNamespace("ellmer", quietly = TRUE)
#' # (The small model is served with llama.cpp's llama2 template: its own
#' # template marks turns with text its vocabulary has no tokens for, which
#' # llama.cpp's grammars for structured answers cannot start from.)
#' chat <- chat_tormaven(tiny_model_path(), n_ctx = 512, chat_template = "llama2",
#'                       params = ellmer::params(max_tokens = 16, seed = 1))
#' chat$chat("Hello!")
#'
#' # Structured data: the answer follows the type's JSON schema (and must be
#' # complete, so it gets room).
#' typed <- chat_tormaven(tiny_model_path(), n_ctx = 512, chat_template = "llama2",
#'                        params = ellmer::params(max_tokens = 128, seed = 1))
#' typed$chat_structured("Is the sky blue?",
#'   type = ellmer::type_object(answer = ellmer::type_boolean()))
#'
#' # Several prompts at once, over the server's slots.
#' ellmer::parallel_chat_text(chat, list("One", "Two", "Three"))
#' @export
chat_tormaven <- function(model_or_server, system_prompt = NULL, params = NULL, ...,
                          echo = c("none", "output", "all"), api_args = list()) {
  if (!requireNamespace("ellmer", quietly = TRUE)) {
    stop("chat_tormaven() needs the ellmer package: install.packages(\"ellmer\")", call. = FALSE)
  }
  server <- if (inherits(model_or_server, "tormaven_server")) {
    if (...length() > 0) {
      stop("options for serve() in `...` apply only when a model is given, not a server",
           call. = FALSE)
    }
    model_or_server
  } else {
    serve(model_or_server, ..., open = FALSE)
  }
  if (!server_running(server)) stop("the server is not running (stopped with server_stop()?)", call. = FALSE)
  # The credentials function keeps the server alive as long as the chat is:
  # it holds the server object (whose collection stops the process). A
  # server without a key ignores the header ellmer always sends.
  credentials <- function() {
    if (is.null(server$key)) "none" else server$key
  }
  ellmer::chat_openai_compatible(
    base_url = paste0(server$url, "/v1"), name = "tormaven",
    model = basename(server$model), system_prompt = system_prompt, params = params,
    credentials = credentials, api_args = api_args, echo = echo)
}
