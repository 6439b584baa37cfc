/*
 * The policy table of keloers.so, the one symbol (with the I/O table)
 * this shared object exports.
 */
#include "include/kelo_plugin.h"
#include "plugins/keloers/policy/entry.h"

extern "C" {
__attribute__((visibility("default"))) struct policy_plugin keloers_policy = {
    PLUGIN_TYPE_POLICY,   PLUGIN_API_VERSION,   keloers_open, keloers_close,
    keloers_show_version, keloers_check_policy, keloers_list, keloers_validate,
    keloers_invalidate,   keloers_init_session,
};
}
