/*
 * Runs parameterised queries over one libpq connection and decodes the binary fields that come
 * back. Both query and each_row go through send, then read results until libpq returns null, which
 * must happen before the connection takes another command. A failure on the way ends the program
 * through fail.
 */
#include "plugins/keloers/replay/fleet_store.h"

#include <cstring>

#include "common/gettext.h"
#include "common/kelo_error.h"
#include "plugins/keloers/replay/visible.h"

namespace
{
std::string message_of(const char *msg)
{
    std::string m = msg != nullptr ? msg : "";
    while (!m.empty() && (m.back() == '\n' || m.back() == ' '))
        m.pop_back();
    return visible(m);
}
} // namespace

fleet_store::fleet_store(const char *conninfo)
{
    char *err = nullptr;
    PQconninfoOption *opts = PQconninfoParse(conninfo, &err);
    if (opts == nullptr) {
        PQfreemem(err);
        errorx(1, "%s", _("the connection string of -D is not one libpq reads"));
    }
    PQconninfoFree(opts);
    conn_ = PQconnectdb(conninfo);
    // Null means libpq could not allocate the connection; a refused one is an object with a bad
    // status, tested next.
    if (conn_ == nullptr) errorx(1, "%s", _("unable to connect to the central store"));
    if (PQstatus(conn_) != CONNECTION_OK)
        errorx(1, _("unable to connect to the central store: %s"),
               message_of(PQerrorMessage(conn_)).c_str());
    /* Text parameters and the regular expressions' text are UTF-8. */
    PQsetClientEncoding(conn_, "UTF8");
}

fleet_store::~fleet_store()
{
    PQfinish(conn_);
}

// Prefers the result's own message; without one, as after a failed send, the connection's is used.
void fleet_store::fail(const PGresult *r)
{
    const char *msg = r != nullptr ? PQresultErrorMessage(r) : nullptr;
    if (msg == nullptr || *msg == '\0') msg = PQerrorMessage(conn_);
    errorx(1, _("the central store: %s"), message_of(msg).c_str());
}

bool fleet_store::send(const std::string &sql, const std::vector<fleet_param> &params)
{
    std::vector<const char *> values;
    std::vector<int> lengths, formats;
    for (const fleet_param &p : params) {
        // These pointers borrow from params, which must live until the send call returns. libpq
        // ignores the length of a text parameter and reads it up to its NUL.
        values.push_back(p.value.c_str());
        lengths.push_back(static_cast<int>(p.value.size()));
        formats.push_back(p.binary ? 1 : 0);
    }
    // The last argument asks for binary results, which fleet_int relies on.
    return PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(params.size()), nullptr,
                             values.data(), lengths.data(), formats.data(), 1) == 1;
}

fleet_result fleet_store::query(const std::string &sql, const std::vector<fleet_param> &params)
{
    if (!send(sql, params)) fail(nullptr);
    fleet_result last;
    while (PGresult *r = PQgetResult(conn_)) {
        fleet_result res(r);
        if (PQresultStatus(r) != PGRES_TUPLES_OK && PQresultStatus(r) != PGRES_COMMAND_OK) fail(r);
        last = std::move(res);
    }
    if (!last) fail(nullptr);
    return last;
}

void fleet_store::each_row(const std::string &sql, const std::vector<fleet_param> &params,
                           const std::function<void(const PGresult *)> &row)
{
    // Single-row mode can only be set between sending and the first PQgetResult.
    if (!send(sql, params) || PQsetSingleRowMode(conn_) != 1) fail(nullptr);
    while (PGresult *r = PQgetResult(conn_)) {
        fleet_result res(r);
        switch (PQresultStatus(r)) {
        case PGRES_SINGLE_TUPLE:
            // The query is still active here, so the callback must not start another on this
            // store.
            row(r);
            break;
        // The empty result that closes the rows.
        case PGRES_TUPLES_OK:
        case PGRES_COMMAND_OK:
            break;
        default:
            fail(r);
        }
    }
}

bool fleet_null(const PGresult *r, int row, int col)
{
    return PQgetisnull(r, row, col) != 0;
}

std::string_view fleet_bytes(const PGresult *r, int row, int col)
{
    // A null field gives an empty view, just like an empty value; fleet_null tells them apart.
    return {PQgetvalue(r, row, col), static_cast<std::size_t>(PQgetlength(r, row, col))};
}

std::int64_t fleet_int(const PGresult *r, int row, int col)
{
    if (fleet_null(r, row, col)) return 0;
    const std::string_view b = fleet_bytes(r, row, col);
    // Bytes arrive most significant first. An int2 of ff fe gives 65534, and filling the bits
    // above 16 makes it -2; eight bytes need no filling.
    std::uint64_t v = 0;
    for (const char c : b)
        v = v << 8 | static_cast<unsigned char>(c);
    /* Sign-extend the narrower types. */
    if (b.size() > 0 && b.size() < 8 && (static_cast<unsigned char>(b[0]) & 0x80) != 0)
        v |= ~std::uint64_t{0} << (8 * b.size());
    return static_cast<std::int64_t>(v);
}
