# llama.cpp's chat library (its common/ chat templates, Jinja engine, tool
# call and reasoning parsers, JSON-schema-to-grammar converter), compiled
# from the pinned engine source into the object library tormaven_llama_chat,
# which the backend and its reference test program link. Included by the
# backend's CMakeLists.txt; TORMAVEN_LLAMA_SOURCE names the source tree.
#
# The sources are copied into the build folder (LLAMA_CHAT_DIR) and a few
# of them patched there (the build stops when a patched line is not found,
# so a new engine release is reviewed here):
#  - the Jinja engine works within the bounds of llama_chat_patch.h, so a
#    hostile template fails with an error instead of hanging or exhausting
#    the process (jinja/value.h, jinja/runtime.cpp, jinja/value.cpp);
#  - two lookups of the builtin function tables take a reference instead of
#    copying the whole table on every identifier and filter (a large part of
#    a rendering's time upstream);
#  - common_chat_templates_apply can render the prompt alone, for the same
#    text in one rendering instead of the dozens its format analysis needs,
#    and record where the conversation's own texts lie in it (chat.cpp).
set(LLAMA_COMMON_SRC "${TORMAVEN_LLAMA_SOURCE}/common")
set(LLAMA_CHAT_DIR "${CMAKE_BINARY_DIR}/llama-common")
if(NOT EXISTS "${LLAMA_COMMON_SRC}/chat.cpp" OR NOT EXISTS "${LLAMA_COMMON_SRC}/jinja/runtime.cpp")
  message(FATAL_ERROR "TORMAVEN_LLAMA_SOURCE must name a llama.cpp source tree with common/chat.cpp (got '${TORMAVEN_LLAMA_SOURCE}')")
endif()

set(LLAMA_CHAT_PATCHED chat.cpp jinja/value.h jinja/runtime.cpp jinja/value.cpp)
file(COPY "${LLAMA_COMMON_SRC}/" DESTINATION "${LLAMA_CHAT_DIR}"
     FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp" PATTERN "*.cpp"
     PATTERN "chat.cpp" EXCLUDE PATTERN "value.h" EXCLUDE
     PATTERN "runtime.cpp" EXCLUDE PATTERN "value.cpp" EXCLUDE)

# tm_patch(FILE VAR...): in FILE (relative to common/), each VAR holds an
# "old" text and VAR_new its replacement. Written only when the text changes.
function(tm_patch file)
  file(READ "${LLAMA_COMMON_SRC}/${file}" text)
  foreach(var ${ARGN})
    string(FIND "${text}" "${${var}}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "common/${file} no longer contains the text of ${var}; review chat/chat.cmake")
    endif()
    string(REPLACE "${${var}}" "${${var}_new}" text "${text}")
  endforeach()
  file(WRITE "${LLAMA_CHAT_DIR}/${file}.new" "${text}")
  configure_file("${LLAMA_CHAT_DIR}/${file}.new" "${LLAMA_CHAT_DIR}/${file}" COPYONLY)
endfunction()

# ---- jinja/value.h: the bookkeeping of every value, list and mapping
set(vh_include [==[#include "utils.h"
]==])
set(vh_include_new [==[#include "utils.h"
#include "llama_chat_patch.h"
]==])
set(vh_fields [==[    func_handler val_func;
]==])
set(vh_fields_new [==[    func_handler val_func;

    // tormaven bounds (llama_chat_patch.h): weight and nesting of what a list
    // or mapping holds, bytes counted as live, held by a list or mapping
    uint64_t tm_weight = 0;
    uint64_t tm_charged = 0;
    uint32_t tm_depth = 0;
    bool tm_contained = false;
]==])
set(vh_dtor [==[    virtual ~value_t() = default;]==])
set(vh_dtor_new [==[    virtual ~value_t() { tormaven_jinja::refund(tm_charged); }]==])
set(vh_copy [==[        val_arr = v->val_arr;
    }]==])
set(vh_copy_new [==[        val_arr = v->val_arr;
        tormaven_jinja::adopt_all(*this);
    }]==])
set(vh_vector [==[        val_arr = arr;
    }]==])
set(vh_vector_new [==[        val_arr = arr;
        tormaven_jinja::adopt_all(*this);
    }]==])
set(vh_pair [==[        val_arr.push_back(pair.second);
    }]==])
set(vh_pair_new [==[        val_arr.push_back(pair.second);
        tormaven_jinja::adopt_all(*this);
    }]==])
set(vh_push [==[        val_arr.push_back(val);]==])
set(vh_push_new [==[        tormaven_jinja::adopt(*this, *val);
        val_arr.push_back(val);]==])
set(vh_push_move [==[        val_arr.push_back(std::move(val));]==])
set(vh_push_move_new [==[        tormaven_jinja::adopt(*this, *val);
        val_arr.push_back(std::move(val));]==])
set(vh_object_copy [==[            unordered[pair.first] = pair.second;
        }
    }]==])
set(vh_object_copy_new [==[            unordered[pair.first] = pair.second;
        }
        tormaven_jinja::adopt_all(*this);
    }]==])
set(vh_replace [==[                    pair.second = val;]==])
set(vh_replace_new [==[                    tormaven_jinja::release(*this, *pair.first);
                    tormaven_jinja::release(*this, *pair.second);
                    pair.second = val;]==])
set(vh_insert [==[        unordered[key] = val;]==])
set(vh_insert_new [==[        tormaven_jinja::adopt(*this, *key);
        tormaven_jinja::adopt(*this, *val);
        unordered[key] = val;]==])
tm_patch(jinja/value.h vh_include vh_fields vh_dtor vh_copy vh_vector vh_pair vh_push
         vh_push_move vh_object_copy vh_replace vh_insert)

# ---- jinja/runtime.cpp: steps, nesting and results; in-place changes
set(rt_execute [==[value statement::execute(context & ctx) {
    try {
        return execute_impl(ctx);]==])
set(rt_execute_new [==[value statement::execute(context & ctx) {
    tormaven_jinja::evaluation tm_evaluation;
    try {
        return tormaven_jinja::finished(execute_impl(ctx));]==])
set(rt_global_builtins [==[    auto builtins = global_builtins();]==])
set(rt_global_builtins_new [==[    const auto & builtins = global_builtins();]==])
set(rt_input_builtins [==[    auto builtins = input->get_builtins();]==])
set(rt_input_builtins_new [==[    const auto & builtins = input->get_builtins();]==])
set(rt_repeat [==[        for (int64_t i = 0; i < repeat; ++i) {
            res->val_str.append(str);]==])
set(rt_repeat_new [==[        tormaven_jinja::need_items(static_cast<uint64_t>(repeat),
                                   str.length() + str.parts.size() * sizeof(string_part), "a text");
        for (int64_t i = 0; i < repeat; ++i) {
            res->val_str.append(str);]==])
set(rt_set_member [==[        obj_ptr->insert(prop_name, rhs);]==])
set(rt_set_member_new [==[        tormaven_jinja::mutate(*obj_ptr, *rhs);
        obj_ptr->insert(prop_name, rhs);]==])
set(rt_loop_items [==[    for (size_t i = 0; i < items.size(); ++i) {
        context loop_scope(scope);]==])
set(rt_loop_items_new [==[    for (size_t i = 0; i < items.size(); ++i) {
        tormaven_jinja::step();
        context loop_scope(scope);]==])
set(rt_loop_body [==[        JJ_DEBUG("For loop iteration %zu/%zu", i + 1, filtered_items.size());]==])
set(rt_loop_body_new [==[        JJ_DEBUG("For loop iteration %zu/%zu", i + 1, filtered_items.size());
        tormaven_jinja::step();]==])
tm_patch(jinja/runtime.cpp rt_execute rt_global_builtins rt_input_builtins rt_repeat rt_set_member
         rt_loop_items rt_loop_body)

# ---- jinja/value.cpp: builtins whose result can be large in one step
set(vc_range [==[            auto out = mk_val<value_array>();
            if (step == 0) {
                throw raised_exception("range() step argument must not be zero");
            }]==])
set(vc_range_new [==[            auto out = mk_val<value_array>();
            if (step == 0) {
                throw raised_exception("range() step argument must not be zero");
            }
            {
                const double n = std::ceil((static_cast<double>(stop) - static_cast<double>(start)) /
                                           static_cast<double>(step));
                tormaven_jinja::need_items(n > 0 ? static_cast<uint64_t>(std::min(n, 1e18)) : 0,
                                           sizeof(value_t), "a range");
            }]==])
set(vc_replace_empty [==[                    std::string new_res;
                    new_res.reserve(]==])
set(vc_replace_empty_new [==[                    tormaven_jinja::need_items(str.length() + 1, new_str.length() + 1, "a text");
                    std::string new_res;
                    new_res.reserve(]==])
set(vc_replace [==[                    while ((pos = str.find(old_str, pos)) != std::string::npos) {
                        str.replace(pos, old_str.length(), new_str);
                        pos += new_str.length();
                    }]==])
set(vc_replace_new [==[                    // one pass into a new text, its size checked first (the
                    // same result as replacing in place, in linear time)
                    uint64_t found = 0;
                    for (size_t at = str.find(old_str); at != std::string::npos;
                         at = str.find(old_str, at + old_str.length())) {
                        ++found;
                    }
                    tormaven_jinja::need_items(found, new_str.length(), "a text");
                    tormaven_jinja::need(str.length() + found * new_str.length(), "a text");
                    std::string replaced;
                    replaced.reserve(str.length() - found * old_str.length() + found * new_str.length());
                    size_t last = 0;
                    while ((pos = str.find(old_str, last)) != std::string::npos) {
                        replaced.append(str, last, pos - last);
                        replaced += new_str;
                        last = pos + old_str.length();
                    }
                    replaced.append(str, last, std::string::npos);
                    str = std::move(replaced);]==])
set(vc_indent_width [==[                indent.assign(val_width->as_int(), ' ');]==])
set(vc_indent_width_new [==[                tormaven_jinja::need(val_width->as_int() < 0 ? 0 : static_cast<uint64_t>(val_width->as_int()),
                                     "an indentation");
                indent.assign(val_width->as_int(), ' ');]==])
set(vc_indent [==[            std::string input = val_input->as_string().str();]==])
set(vc_indent_new [==[            std::string input = val_input->as_string().str();
            tormaven_jinja::need_items(static_cast<uint64_t>(std::count(input.begin(), input.end(), '\n')) + 1,
                                       indent.size() + 1, "a text");
            tormaven_jinja::need(input.size() + (static_cast<uint64_t>(std::count(input.begin(), input.end(), '\n')) + 1) *
                                 (indent.size() + 1), "a text");]==])
set(vc_join [==[                result += val_arr->as_string().str();]==])
set(vc_join_new [==[                result += val_arr->as_string().str();
                tormaven_jinja::need(result.size() + delim.size(), "a text");]==])
set(vc_format [==[                result.parts.insert(result.parts.end(), arg_str.parts.begin(), arg_str.parts.end());]==])
set(vc_format_new [==[                result.parts.insert(result.parts.end(), arg_str.parts.begin(), arg_str.parts.end());
                tormaven_jinja::need(result.length(), "a text");]==])
set(vc_append [==[            arr_editable->push_back(args.get_pos(1));]==])
set(vc_append_new [==[            tormaven_jinja::mutate(*arr_editable, *args.get_pos(1));
            arr_editable->push_back(args.get_pos(1));]==])
set(vc_json [==[static void value_to_json_internal(std::ostringstream & oss, const value & val, int curr_lvl, int indent, const std::string_view item_sep, const std::string_view key_sep) {
]==])
set(vc_json_new [==[static void value_to_json_internal(std::ostringstream & oss, const value & val, int curr_lvl, int indent, const std::string_view item_sep, const std::string_view key_sep) {
    tormaven_jinja::need(static_cast<uint64_t>(oss.tellp()) +
                         static_cast<uint64_t>(indent > 0 ? indent : 0) * static_cast<uint64_t>(curr_lvl + 2),
                         "a JSON text");
]==])
set(vc_repr [==[        return val->as_repr();]==])
set(vc_repr_new [==[        std::string repr = val->as_repr();
        tormaven_jinja::need(repr.size(), "a text");
        return repr;]==])
tm_patch(jinja/value.cpp vc_range vc_replace_empty vc_replace vc_indent_width vc_indent vc_join
         vc_format vc_append vc_json vc_repr)

# ---- chat.cpp: the prompt alone
set(ch_parts [==[    std::string result = parts->as_string().str();
]==])
set(ch_parts_new [==[    std::string result = parts->as_string().str();
    if (tormaven_chat::prompt_only) {
        tormaven_chat::record_parts(parts->as_string());
    }
]==])
set(ch_prompt_only [==[    try {
        LOG_DBG("%s: using differential autoparser\n", __func__);]==])
set(ch_prompt_only_new [==[    if (tormaven_chat::prompt_only) {
        // the prompt the differential autoparser's parameters carry
        // (autoparser::peg_generator::generate_parser), without the analysis
        common_chat_params data;
        data.prompt = common_chat_template_direct_apply(tmpl, params);
        return data;
    }
    try {
        LOG_DBG("%s: using differential autoparser\n", __func__);]==])
tm_patch(chat.cpp ch_parts ch_prompt_only)

# Our own files of the library are copied beside it too, written only when
# their text changes: a reinstalled package (fresh file times) does not
# rebuild the library.
set(LLAMA_CHAT_OWN "${LLAMA_CHAT_DIR}/tormaven")
foreach(own llama_chat_patch.h llama_chat_patch.cpp llama_common_shim.cpp)
  configure_file("${CMAKE_CURRENT_LIST_DIR}/${own}" "${LLAMA_CHAT_OWN}/${own}" COPYONLY)
endforeach()

set(LLAMA_CHAT_SOURCES chat.cpp chat-auto-parser-generator.cpp chat-auto-parser-helpers.cpp
    chat-diff-analyzer.cpp chat-peg-parser.cpp peg-parser.cpp unicode.cpp trie.cpp json.cpp
    json-schema-to-grammar.cpp jinja/lexer.cpp jinja/parser.cpp jinja/runtime.cpp
    jinja/value.cpp jinja/string.cpp jinja/caps.cpp)
list(TRANSFORM LLAMA_CHAT_SOURCES PREPEND "${LLAMA_CHAT_DIR}/")
add_library(tormaven_llama_chat OBJECT ${LLAMA_CHAT_SOURCES}
            "${LLAMA_CHAT_OWN}/llama_chat_patch.cpp" "${LLAMA_CHAT_OWN}/llama_common_shim.cpp")
target_include_directories(tormaven_llama_chat PUBLIC "${LLAMA_CHAT_DIR}" "${LLAMA_CHAT_OWN}"
                           "${TORMAVEN_LLAMA_SOURCE}/vendor" "${ENGINE_INC}")
target_compile_options(tormaven_llama_chat PRIVATE ${SAN_FLAGS})
set_target_properties(tormaven_llama_chat PROPERTIES
  POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
