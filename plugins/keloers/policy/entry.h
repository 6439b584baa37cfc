/*
 * The policy plugin's entry points, in the shapes of the policy table
 * (include/kelo_plugin.h). None of them throws or ends the process.
 */
#ifndef KELOERS_POLICY_ENTRY_H
#define KELOERS_POLICY_ENTRY_H

#include "include/kelo_plugin.h"

int keloers_open(unsigned int version, kelo_conv_t conversation, kelo_printf_t plugin_printf,
                 char *const settings[], char *const user_info[], char *const user_env[]) noexcept;
void keloers_close(int exit_status, int error) noexcept;
int keloers_show_version(int verbose) noexcept;
int keloers_check_policy(int argc, char *const argv[], char *env_add[], char **command_info_out[],
                         char **argv_out[], char **user_env_out[]) noexcept;
int keloers_list(int argc, char *const argv[], int verbose, const char *list_user) noexcept;
int keloers_validate(void) noexcept;
void keloers_invalidate(int remove) noexcept;
int keloers_init_session(struct passwd *pwd) noexcept;

#endif
