/*
 * The command-information keys the policy plugin adds for the I/O plugin
 * of the same keloers.so. kelo ignores them; the I/O plugin reads them in
 * its open. Each constant is the key with its "=".
 *
 *  - "log_input=true" / "log_output=true": that stream is to be logged
 *    (absent otherwise);
 *  - when either is present also: "iolog_dir=" and "iolog_file=" with the
 *    Defaults values as written (escapes unexpanded: the I/O plugin expands
 *    them), "iolog_compress=true" or "=false", "runas_user=" the target's
 *    name and, when a group was chosen, "runas_group=" its name.
 *
 * With "log_format" json or both, also "log_events=" the event socket
 * ("log_socket"), "decision_id=" the UUID of the decision's event, and
 * with "log_stream" "log_stream=true": the I/O plugin then sends the
 * session's start and end, and its streams, as events too.
 *
 * Logging also asks kelo for a pseudo-terminal ("use_pty=true").
 */
#ifndef KELOERS_POLICY_IOLOG_KEYS_H
#define KELOERS_POLICY_IOLOG_KEYS_H

#define IOLOG_KEY_LOG_INPUT "log_input="
#define IOLOG_KEY_LOG_OUTPUT "log_output="
#define IOLOG_KEY_DIR "iolog_dir="
#define IOLOG_KEY_FILE "iolog_file="
#define IOLOG_KEY_COMPRESS "iolog_compress="
#define IOLOG_KEY_RUNAS_USER "runas_user="
#define IOLOG_KEY_RUNAS_GROUP "runas_group="
#define IOLOG_KEY_EVENTS "log_events="
#define IOLOG_KEY_STREAM "log_stream="
#define IOLOG_KEY_DECISION "decision_id="

#endif
