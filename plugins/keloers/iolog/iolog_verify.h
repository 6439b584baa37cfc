/*
 * Verifying a session directory's chain of seals (see iolog_seal.h): every
 * sealed session against its own seal, every seal against the one its
 * successor recorded, and the newest against the "chain" file.
 *
 * Findings name sessions by the identifier keloreplay takes:
 *   changed     a file, the "log" text or the seal differs from what was
 *               sealed (or a successor recorded another seal for it);
 *   truncated   a file is shorter than it was when sealed;
 *   removed     a file, or a whole session that a successor or the chain
 *               file names, is gone;
 *   not in the chain, followed twice   the chain was cut or rewound;
 *   not sealed  a note, not a failure: the session is still running or
 *               ended without closing its log (SIGKILL, power loss), so
 *               it cannot be verified.
 * A directory below with its own "chain" file holds another chain (an
 * "iolog_dir" with escapes) and is verified on its own.
 *
 * Nothing here prints or ends the process.
 */
#ifndef KELOERS_IOLOG_VERIFY_H
#define KELOERS_IOLOG_VERIFY_H

#include <cstddef>
#include <string>
#include <vector>

struct iolog_finding {
    std::string id;
    std::string what;
    bool tampered = true; /* false for a note */
};

struct iolog_verify_result {
    std::size_t sealed = 0;
    std::size_t unsealed = 0;
    std::vector<iolog_finding> findings; /* by identifier */
};

/*
 * Verifies the sessions below dir. False with a message in why when dir
 * or a directory below it cannot be read; findings are not failures.
 */
bool iolog_verify(const char *dir, iolog_verify_result &result, std::string &why);

#endif
