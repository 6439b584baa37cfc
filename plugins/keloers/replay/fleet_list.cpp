/*
 * keloreplay -D -l: the listing of the central store's sessions. One
 * query, rows one at a time (a million sessions are never in memory at
 * once), each printed as the local listing prints a session, every byte
 * from the store made visible.
 */
#include <cstdio>
#include <string>

#include "common/gettext.h"
#include "common/kelo_error.h"
#include "plugins/keloers/replay/fleet.h"
#include "plugins/keloers/replay/fleet_search.h"
#include "plugins/keloers/replay/fleet_store.h"
#include "plugins/keloers/replay/list_sessions.h"
#include "plugins/keloers/replay/search.h"
#include "plugins/keloers/replay/visible.h"

namespace
{
// Positions in the select list of fleet_list_sessions; a column added or moved there must move
// here too.
enum col { c_host, c_id, c_time, c_user, c_tty, c_cwd, c_runas, c_group, c_cmd };

void print_row(const PGresult *r)
{
    FILE *out = stdout;
    // The view points into r, which each_row frees after this call. It is printed twice: as HOST=
    // and as the first half of TSID=, whose HOST/ID form is what -D takes to replay a session.
    const std::string_view host = fleet_bytes(r, 0, c_host);
    fputs_unlocked(get_timestr(static_cast<time_t>(fleet_int(r, 0, c_time)), true), out);
    fputs_unlocked(" : ", out);
    put_visible_field(fleet_bytes(r, 0, c_user), out);
    fputs_unlocked(" : HOST=", out);
    put_visible_field(host, out);
    fputs_unlocked(" ; TTY=", out);
    put_visible_field(fleet_bytes(r, 0, c_tty), out);
    fputs_unlocked(" ; CWD=", out);
    put_visible_field(fleet_bytes(r, 0, c_cwd), out);
    fputs_unlocked(" ; USER=", out);
    put_visible_field(fleet_bytes(r, 0, c_runas), out);
    fputs_unlocked(" ; ", out);
    const std::string_view group = fleet_bytes(r, 0, c_group);
    // The query turns a null group into an empty one, so both cases leave the field out.
    if (!group.empty()) {
        fputs_unlocked("GROUP=", out);
        put_visible_field(group, out);
        fputs_unlocked(" ; ", out);
    }
    fputs_unlocked("TSID=", out);
    put_visible_field(host, out);
    putc_unlocked('/', out);
    put_visible_field(fleet_bytes(r, 0, c_id), out);
    fputs_unlocked(" ; COMMAND=", out);
    put_visible(fleet_bytes(r, 0, c_cmd), out);
    putc_unlocked('\n', out);
}
} // namespace

int fleet_list_sessions(char *const *argv, const char *conninfo)
{
    search_list expr;
    std::string err;
    // Parsed before the store is opened, so a bad expression exits without connecting.
    if (!parse_search(argv, expr, err)) errorx(1, "%s", err.c_str());
    std::string sql = "SELECT host, local_id, tstamp, user_name, tty, cwd, runas_user, "
                      "coalesce(runas_group, ''::bytea), command FROM kelo.sessions "
                      "WHERE started AND ";
    std::vector<fleet_param> params;
    // The text so far ends in "AND ", which fleet_where always completes: "true" for no terms,
    // else a parenthesised condition, so an "or" cannot escape the started test.
    fleet_where(expr, sql, params);
    sql += " ORDER BY host, tstamp, local_id, session";
    tzset();
    fleet_store store(conninfo);
    store.each_row(sql, params, print_row);
    // Failed writes in print_row go unchecked there; the stream's error flag and this flush report
    // them, such as a full disk.
    if (fflush(stdout) != 0 || ferror(stdout)) error(1, _("writing to standard output"));
    return 0;
}
