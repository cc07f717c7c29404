// Spreading a model over llama.cpp RPC servers (optional backend
// extensions).
#include "entry.h"

using namespace tormaven;

extern "C" {

// The servers come as one string and are passed on as it stands; nothing here splits or checks the
// list.
SEXP r_set_rpc_servers(SEXP servers) {
    TORMAVEN_ENTRY_BEGIN
    tormaven_set_rpc_servers_fn set_servers =
        require_extension(tormaven_ext.set_rpc_servers, "RPC servers");
    std::string list = as_single_string(servers);
    // list is captured by reference and its buffer is lent to the backend for this call.
    return backend_status_call([&](const char** err) { return set_servers(list.c_str(), err); });
    TORMAVEN_ENTRY_END
}

SEXP r_model_devices(SEXP model_handle) {
    TORMAVEN_ENTRY_BEGIN
    tormaven_model_devices_fn devices =
        require_extension(tormaven_ext.model_devices, "device placement");
    // Read after the extension test, so a backend that lacks the extension is reported first, even
    // for a bad handle.
    void* model = model_address(model_handle);
    return backend_text_call([&](char** text, const char** err) { return devices(model, text, err); },
                             "model devices");
    TORMAVEN_ENTRY_END
}

}  // extern "C"
