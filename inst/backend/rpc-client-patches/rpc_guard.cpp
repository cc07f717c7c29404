// The failure flag of the RPC client built for tormaven. The backend reads
// and clears it through tormaven_rpc_take_failure(), which it looks up in
// this library by name.
#include "rpc_guard.h"

#include <atomic>

namespace {
std::atomic<int> failures{0};
}

extern "C" {

void tormaven_rpc_exchange_failed(void) { failures.fetch_add(1); }

__attribute__((visibility("default"))) int tormaven_rpc_take_failure(void) {
    return failures.exchange(0);
}

}  // extern "C"
