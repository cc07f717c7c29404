// Models spread over llama.cpp RPC servers: which servers a model load uses,
// checking that they answer, the devices handed to the engine, and failed
// exchanges with a server during engine calls.
//
// An RPC server runs whatever graph a client sends it and has no
// authentication: it must only listen on trusted networks (rpc-server binds
// to 127.0.0.1 unless told otherwise).
#include "common.hpp"
#include "platform.hpp"

#include "ggml-backend.h"

#include <cerrno>
#include <mutex>

using namespace tmb;

namespace {

std::mutex g_mutex;
std::vector<ggml_backend_dev_t> g_devices;  // devices of the servers in use
int (*g_take_failure)(void) = nullptr;      // from our build of libggml-rpc

constexpr int CONNECT_TIMEOUT_MS = 5000;

// "host:port" or "[v6-address]:port".
bool split_endpoint(const std::string& ep, std::string& host, std::string& port) {
    const size_t colon = ep.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= ep.size()) return false;
    host = ep.substr(0, colon);
    port = ep.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    const long p = std::strtol(port.c_str(), nullptr, 10);
    return p >= 1 && p <= 65535;
}


// The engine's RPC backend, loaded from the backend's own folder on first
// use.
ggml_backend_reg_t rpc_registry(std::string& why) {
    const std::string path = platform::own_directory() + "/" TORMAVEN_RPC_MODULE;
    ggml_backend_reg_t reg = ggml_backend_reg_by_name("RPC");
    if (!reg) {
        if (file_size(path) < 0) {
            why = "the RPC backend is not installed (no " + path +
                  "): install it with install_tormaven(rpc = TRUE)";
            return nullptr;
        }
        reg = ggml_backend_load(path.c_str());
        if (!reg) {
            why = "the RPC backend in " + path + " could not be loaded";
            std::string e = take_engine_error();
            if (!e.empty()) why += " (" + e + ")";
            return nullptr;
        }
    }
    if (!g_take_failure) {
        // The engine holds the library; this takes one more reference, kept
        // for as long as the backend is loaded.
        const char* names[] = {path.c_str(), nullptr};
        std::string ignored;
        void* lib = platform::open_library(names, ignored);
        if (lib)
            g_take_failure = reinterpret_cast<int (*)(void)>(
                platform::library_symbol(lib, "tormaven_rpc_take_failure", ignored));
    }
    return reg;
}

}  // namespace

namespace tmb {

std::vector<ggml_backend_dev_t> model_devices_for_load() {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<ggml_backend_dev_t> devs;
    if (g_devices.empty()) return devs;  // the engine's own choice
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t d = ggml_backend_dev_get(i);
        auto type = ggml_backend_dev_type(d);
        if (type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU)
            devs.push_back(d);
    }
    devs.insert(devs.end(), g_devices.begin(), g_devices.end());
    devs.push_back(nullptr);
    return devs;
}

// From the engine's load log: the device each layer went to
// ("load_tensors: layer   3 assigned to device RPC0, ...") and the size of
// each model buffer ("load_tensors:  RPC0[host:port] model buffer size =
// 1.50 MiB"). One line per device: name, where it is (the server, or
// "local"), layers, MiB of model buffers.
std::string placement_from_log(const std::string& log) {
    struct Device {
        std::string name, where;
        int layers = 0;
        double mib = 0;
    };
    std::vector<Device> devices;
    auto device = [&](const std::string& name) -> Device& {
        for (auto& d : devices)
            if (d.name == name) return d;
        devices.push_back(Device{name, "local"});
        std::lock_guard<std::mutex> lock(g_mutex);
        for (auto* dev : g_devices)
            if (name == ggml_backend_dev_name(dev)) devices.back().where = ggml_backend_dev_description(dev);
        return devices.back();
    };
    std::vector<std::pair<std::string, double>> buffers;
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(start, end - start);
        start = end + 1;
        const std::string assigned = "assigned to device ";
        size_t at = line.find(assigned);
        if (line.find("load_tensors: layer") != std::string::npos && at != std::string::npos) {
            size_t from = at + assigned.size();
            device(line.substr(from, line.find(',', from) - from)).layers++;
            continue;
        }
        const std::string size_mark = " model buffer size = ";
        at = line.find(size_mark);
        if (line.rfind("load_tensors:", 0) == 0 && at != std::string::npos) {
            std::string name = line.substr(13, at - 13);
            name.erase(0, name.find_first_not_of(' '));
            buffers.emplace_back(name, std::strtod(line.c_str() + at + size_mark.size(), nullptr));
        }
    }
    for (const auto& b : buffers) {
        // CPU buffers are named CPU, CPU_Mapped, ...; an RPC buffer carries
        // its server in brackets. A buffer of a device that holds no layer
        // (the input embeddings stay on the CPU) adds that device.
        Device* owner = nullptr;
        for (auto& d : devices) {
            bool same = d.where == "local" ? b.first.rfind(d.name, 0) == 0
                                           : b.first.find("[" + d.where + "]") != std::string::npos;
            if (same) {
                owner = &d;
                break;
            }
        }
        if (!owner) owner = &device(b.first.substr(0, b.first.find_first_of("_[")));
        owner->mib += b.second;
    }
    std::string out;
    for (const auto& d : devices) {
        char mib[32];
        std::snprintf(mib, sizeof mib, "%.2f", d.mib);
        out += d.name + "\t" + d.where + "\t" + std::to_string(d.layers) + "\t" + mib + "\n";
    }
    return out;
}

void rpc_forget_failures() {
    if (g_take_failure) g_take_failure();
}

bool rpc_exchange_failed(std::string& why) {
    if (!g_take_failure || g_take_failure() == 0) return false;
    why = "an RPC server stopped answering (it was stopped, crashed or the network failed)";
    return true;
}

}  // namespace tmb

extern "C" {

tormaven_error_code tormaven_set_rpc_servers(const char* servers, const char** err) {
    TM_GUARD_BEGIN
    int32_t rc = ensure_backend(err);
    if (rc != OK) return rc;
    std::vector<std::string> endpoints;
    std::string list = servers ? servers : "";
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        std::string ep = list.substr(start, comma - start);
        while (!ep.empty() && ep.front() == ' ') ep.erase(0, 1);
        while (!ep.empty() && ep.back() == ' ') ep.pop_back();
        if (!ep.empty()) endpoints.push_back(ep);
        start = comma + 1;
    }
    if (endpoints.empty()) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_devices.clear();
        return OK;
    }
    if (endpoints.size() > 16)
        return fail(err, ERR_ARGUMENT, "at most 16 RPC servers can be used at once");
    for (const auto& ep : endpoints) {
        std::string host, port, why;
        if (!split_endpoint(ep, host, port))
            return fail(err, ERR_ARGUMENT,
                        "RPC server '" + ep + "' is not of the form host:port (port 1 to 65535)");
        // A server that is not there is reported before the engine tries
        // to connect (the engine aborts on that).
        if (!platform::tcp_reachable(host, port, CONNECT_TIMEOUT_MS, why))
            return fail(err, ERR_NETWORK, "cannot reach RPC server " + ep + ": " + why);
    }
    std::string why;
    ggml_backend_reg_t reg = rpc_registry(why);
    if (!reg) return fail(err, ERR_INTERNAL, why);
    using add_server_fn = ggml_backend_reg_t (*)(const char*);
    auto add_server = reinterpret_cast<add_server_fn>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_rpc_add_server"));
    if (!add_server)
        return fail(err, ERR_INTERNAL, "the RPC backend offers no ggml_backend_rpc_add_server");
    std::vector<ggml_backend_dev_t> devs;
    for (const auto& ep : endpoints) {
        ggml_backend_reg_t server = add_server(ep.c_str());
        if (!server || ggml_backend_reg_dev_count(server) == 0)
            return fail(err, ERR_NETWORK, "RPC server " + ep + " offers no device");
        for (size_t i = 0; i < ggml_backend_reg_dev_count(server); ++i)
            devs.push_back(ggml_backend_reg_dev_get(server, i));
    }
    if (rpc_exchange_failed(why)) return fail(err, ERR_NETWORK, why);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_devices = devs;
    return OK;
    TM_GUARD_END(err)
}

tormaven_error_code tormaven_model_devices(void* model, char** text_out, const char** err) {
    TM_GUARD_BEGIN
    if (!text_out) return fail(err, ERR_ARGUMENT, "text_out is NULL");
    *text_out = nullptr;
    Model* m = as_model(model);
    if (!m) return fail(err, ERR_ARGUMENT, "model handle is NULL or invalid");
    return hand_out_string(m->placement, text_out, err);
    TM_GUARD_END(err)
}

}  // extern "C"
