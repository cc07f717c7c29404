# n_gpu_layers asks for layers on a GPU; a backend whose engine has no GPU
# device keeps every layer on the CPU. Said once per session, so a loop of
# loads stays readable. model_devices() tells where the layers went.
warn_gpu_layers_unused <- function(model, n_gpu_layers) {
  if (n_gpu_layers <= 0 || isTRUE(load_state$gpu_warning_given)) return(invisible())
  devices <- tryCatch(model_devices(model), error = function(e) NULL)
  if (is.null(devices) || nrow(devices) == 0) return(invisible())
  elsewhere <- devices$layers > 0 & !startsWith(devices$device, "CPU")
  if (!any(elsewhere)) {
    load_state$gpu_warning_given <- TRUE
    warning("n_gpu_layers = ", n_gpu_layers, " asks for layers on a GPU, but the backend has no ",
            "GPU device: the model runs on the CPU. install_tormaven(gpu = \"vulkan\") or ",
            "gpu = \"cuda\" installs a GPU engine. (Shown once per session.)", call. = FALSE)
  }
  invisible()
}
