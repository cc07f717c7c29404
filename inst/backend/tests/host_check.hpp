// A host's interrupt check for the backend's test programs.
#pragma once

#define TORMAVEN_BACKEND_BUILD
#include "tormaven_backend.h"

#include <atomic>
#include <thread>

// A host's check: counts its calls and the threads it ran on, and answers
// "stop" from call number `stop_at` on (0: never).
struct HostCheck {
    std::atomic<int> calls{0};
    std::atomic<int> foreign_calls{0};
    int stop_at = 0;
    std::thread::id owner = std::this_thread::get_id();
    static int call(void* data) {
        auto* h = static_cast<HostCheck*>(data);
        if (std::this_thread::get_id() != h->owner) h->foreign_calls++;
        int n = ++h->calls;
        return h->stop_at > 0 && n >= h->stop_at ? 1 : 0;
    }
};

// Registers a check for the span of a test and unregisters it after.
struct Registered {
    explicit Registered(HostCheck& h) { tormaven_set_interrupt_check(&HostCheck::call, &h); }
    ~Registered() { tormaven_set_interrupt_check(nullptr, nullptr); }
};
