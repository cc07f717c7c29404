#' Where a model's weights are
#'
#' `model_placement()` tells which compute devices the backend has and where
#' the model's weights went: one entry per device (`"device CPU"`,
#' `"device Vulkan0"`, ... with its kind and description), one per weight
#' buffer (`"weights CPU_Mapped"`, `"weights Vulkan0"`, ... with its size)
#' and `"gpu layers"`, the layers placed on a GPU out of all (for example
#' `"3/3"`). Layers go to a GPU when the model is loaded with `n_gpu_layers`
#' above 0 by a backend built with a GPU engine (`install_tormaven(gpu =
#' "vulkan")`).
#'
#' @param model A model from [model_load()].
#' @return A named character vector.
#' @export
model_placement <- function(model) {
  require_handle(model)
  mark_utf8(.Call(c_r_model_placement, model))
}

# n_gpu_layers asks for layers on a GPU; a backend with no GPU device keeps
# them on the CPU. Said once per session, so a loop of loads stays readable.
warn_gpu_layers_unused <- function(model, n_gpu_layers) {
  if (n_gpu_layers <= 0 || isTRUE(load_state$gpu_warning_given)) return(invisible())
  placement <- handle_facts(model, c_r_model_placement)
  if (is.null(placement)) return(invisible())
  kinds <- sub(":.*", "", placement[startsWith(names(placement), "device ")])
  if (!any(kinds %in% c("gpu", "igpu"))) {
    load_state$gpu_warning_given <- TRUE
    warning("n_gpu_layers = ", n_gpu_layers, " asks for layers on a GPU, but the backend has no ",
            "GPU device: the model runs on the CPU. install_tormaven(gpu = \"vulkan\") or ",
            "gpu = \"cuda\" installs a GPU engine. (Shown once per session.)", call. = FALSE)
  }
  invisible()
}
