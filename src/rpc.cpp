// Spreading a model over llama.cpp RPC servers (optional backend
// extensions).
#include "entry.h"

using namespace tormaven;

extern "C" {

SEXP r_set_rpc_servers(SEXP servers) {
    TORMAVEN_ENTRY_BEGIN
    tormaven_set_rpc_servers_fn set_servers =
        require_extension(tormaven_ext.set_rpc_servers, "RPC servers");
    std::string list = as_single_string(servers);
    const char* err = NULL;
    tormaven_error_code code = set_servers(list.c_str(), &err);
    check_result(code, err);
    return R_NilValue;
    TORMAVEN_ENTRY_END
}

SEXP r_model_devices(SEXP model_handle) {
    TORMAVEN_ENTRY_BEGIN
    tormaven_model_devices_fn devices =
        require_extension(tormaven_ext.model_devices, "device placement");
    void* model = model_address(model_handle);
    char* text = NULL;
    const char* err = NULL;
    tormaven_error_code code = devices(model, &text, &err);
    check_result(code, err);
    return take_backend_text(text, "model devices");
    TORMAVEN_ENTRY_END
}

}  // extern "C"
