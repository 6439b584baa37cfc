/*
 * The authentication options as the policy's Defaults set them.
 */
#ifndef KELOERS_AUTH_OPTIONS_H
#define KELOERS_AUTH_OPTIONS_H

#include "plugins/keloers/auth/auth.h"

/* Read from the Defaults table as it stands for the current request. */
auth_options auth_options_from_defaults(void);

#endif
