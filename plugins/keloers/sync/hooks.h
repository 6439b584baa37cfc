/*
 * What keloers-sync gives the policy language: files are opened only
 * while a policy file is converted (--ldif); while the directory's rules
 * are checked, an include of any kind is refused, so that no value can
 * make the checker open a file.
 */
#ifndef KELOERS_SYNC_HOOKS_H
#define KELOERS_SYNC_HOOKS_H

/* Sets whether includes may be opened; returns the previous setting. */
bool sync_allow_includes(bool allow);
bool sync_includes_allowed(void);

#endif
