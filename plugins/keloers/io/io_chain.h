/*
 * Sealing a finished session into its log directory's chain: under the
 * lock of the "chain" file, the newest seal becomes this session's
 * predecessor, the seal line is appended to the session's "log" file and
 * committed to the disk, and only then does the chain file name this
 * session. A crash in between leaves a sealed session the chain file does
 * not name yet, which the verifier reports; it never leaves a chain file
 * naming a seal that is not on the disk.
 *
 * The lock is held only inside a caller_shield (common/caller_shield.h):
 * the caller can neither stop this process while others wait for the lock
 * nor kill it between the seal and the chain file, and nothing in the
 * span waits on anything but root's disk.
 */
#ifndef KELOERS_IO_CHAIN_H
#define KELOERS_IO_CHAIN_H

#include <string>

#include "plugins/keloers/iolog/iolog_seal.h"

/*
 * chain_fd: the log directory's "chain" file (io_open_private), dir the
 * directory; id: the session's identifier below it; seal: the files' sizes
 * and digests (the rest is filled in here); log_text: what the "log" file
 * (log_fd) holds so far. False with a message in why; the "log" file then
 * has no seal line.
 */
bool io_chain_seal(int chain_fd, const std::string &dir, const std::string &id, iolog_seal &seal,
                   const std::string &log_text, int log_fd, std::string &why);

#endif
