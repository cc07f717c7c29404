// Strings and string arrays handed out to the caller, who releases them
// with the backend's free functions.
#pragma once

#include "errors.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tmb {

// Copies s into a malloc'd NUL-terminated buffer (nullptr when out of memory).
char* dup_string(const std::string& s);

// Hands s out through *out as a malloc'd copy the caller releases with
// tormaven_free_string; reports out of memory through err.
int32_t hand_out_string(const std::string& s, char** out, const char** err);

// Hands ids out through *ids_out as a malloc'd array (a real block also for
// none) the caller releases with tormaven_free_tokens, and their count;
// reports out of memory through err.
int32_t hand_out_ids(const std::vector<int32_t>& ids, int32_t** ids_out, size_t* count_out,
                     const char** err);

// Key and value strings, as the model facts and metadata queries hand them out.
using string_pairs = std::vector<std::pair<std::string, std::string>>;

// Clears the three outputs of a key and value query; false when one of them
// is NULL (nothing is written then).
bool clear_pair_outputs(char*** keys_out, char*** values_out, int32_t* count_out);

// Hands pairs out as two malloc'd string arrays the caller releases with
// tormaven_free_string_array; nothing is handed out (OK, outputs as
// clear_pair_outputs left them) when there are none. Reports out of memory
// through err.
int32_t hand_out_pairs(const string_pairs& pairs, char*** keys_out, char*** values_out,
                       int32_t* count_out, const char** err);

// A key and value query on a handle: clears the outputs, finds the handle's
// object with `as` (nullptr: the handle is refused with `invalid`) and hands
// out the pairs `facts` gives for it.
template <typename T, typename As, typename Facts>
int32_t pair_query(void* handle, As as, const char* invalid, char*** keys_out, char*** values_out,
                   int32_t* count_out, const char** err, Facts facts) {
    if (!clear_pair_outputs(keys_out, values_out, count_out))
        return fail(err, ERR_ARGUMENT, "output pointer is NULL");
    T* object = as(handle);
    if (!object) return fail(err, ERR_ARGUMENT, invalid);
    return hand_out_pairs(facts(object), keys_out, values_out, count_out, err);
}

}  // namespace tmb
