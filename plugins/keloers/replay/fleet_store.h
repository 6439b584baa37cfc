/*
 * The central store, through libpq: one connection for the program's run,
 * queries with parameters only (fleet_search.h), results in binary form.
 *
 * The connection string may hold a password: it is never printed. What
 * libpq says about a failed connection is shown only once the string
 * parsed (a message about a string that does not parse could quote it).
 * libpq's environment variables (PGHOST, PGPASSWORD, PGPASSFILE ...)
 * apply as for any libpq program: they are the caller's own.
 *
 * Every failure is fatal (errorx), with the server's message made visible.
 */
#ifndef KELOERS_REPLAY_FLEET_STORE_H
#define KELOERS_REPLAY_FLEET_STORE_H

#include <cstdint>
#include <functional>
#include <libpq-fe.h>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/keloers/replay/fleet_search.h"

struct fleet_result_deleter {
    void operator()(PGresult *r) const { PQclear(r); }
};
using fleet_result = std::unique_ptr<PGresult, fleet_result_deleter>;

class fleet_store
{
  public:
    explicit fleet_store(const char *conninfo);
    ~fleet_store();
    fleet_store(const fleet_store &) = delete;
    fleet_store &operator=(const fleet_store &) = delete;

    /* A whole (small) result. */
    fleet_result query(const std::string &sql, const std::vector<fleet_param> &params);
    /* A result of any size, row by row: row(result) with the row at index 0. */
    void each_row(const std::string &sql, const std::vector<fleet_param> &params,
                  const std::function<void(const PGresult *)> &row);

  private:
    bool send(const std::string &sql, const std::vector<fleet_param> &params);
    [[noreturn]] void fail(const PGresult *r);
    PGconn *conn_ = nullptr;
};

/* Fields of a binary result. */
bool fleet_null(const PGresult *r, int row, int col);
std::string_view fleet_bytes(const PGresult *r, int row, int col);
/* An int8, int4, int2 or boolean column in binary form (0 when null). */
std::int64_t fleet_int(const PGresult *r, int row, int col);

#endif
