/* Knobs of the program hooks that the policy tests supply. */
#ifndef POLICY_SEM_HOOKS_H
#define POLICY_SEM_HOOKS_H

#include <string>

/* What group_plugin_query answers, and the "user:group" it was last asked. */
extern int group_plugin_answer;
extern std::string group_plugin_last_query;

#endif
