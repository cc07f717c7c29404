// Included first in every file of the RPC client built for tormaven (see
// rpc.cmake).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Called where the RPC client would abort because an exchange with a server
// failed (the server stopped or answered garbage). Remembers the failure and
// returns, on any thread.
void tormaven_rpc_exchange_failed(void);

#ifdef __cplusplus
}
#endif
