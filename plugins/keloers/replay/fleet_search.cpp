#include "plugins/keloers/replay/fleet_search.h"

namespace
{
std::string placeholder(std::vector<fleet_param> &params, std::string value, bool binary)
{
    params.push_back({std::move(value), binary});
    return "$" + std::to_string(params.size());
}

/* The column a text term compares with; a start without a group stored it empty. */
const char *column(search_type type)
{
    switch (type) {
    case ST_TTY:
        return "tty";
    case ST_USER:
        return "user_name";
    case ST_RUNASUSER:
        return "runas_user";
    case ST_RUNASGROUP:
        return "coalesce(runas_group, ''::bytea)";
    case ST_CWD:
        return "cwd";
    case ST_HOST:
        return "host";
    default:
        return nullptr;
    }
}

void term(const search_node &node, std::string &sql, std::vector<fleet_param> &params)
{
    std::string cond;
    switch (node.type) {
    case ST_EXPR:
        cond = "(";
        fleet_where(node.expr, cond, params);
        cond += ")";
        break;
    case ST_FROMDATE:
        cond = "tstamp >= " + placeholder(params, std::to_string(node.tstamp), false) + "::int8";
        break;
    case ST_TODATE:
        cond = "tstamp <= " + placeholder(params, std::to_string(node.tstamp), false) + "::int8";
        break;
    case ST_PATTERN:
        cond = "command_text ~ (" + placeholder(params, "(?e)" + std::string(node.text), false) +
               "::text)";
        break;
    default:
        cond = std::string(column(node.type)) + " = " +
               placeholder(params, std::string(node.text), true) + "::bytea";
        break;
    }
    /*
     * A column with nothing stored makes a term null, which a condition
     * takes as false; only a negation must turn it into true. Plain terms
     * stay plain comparisons, so that the indexes serve them.
     */
    sql += node.negated ? "(" + cond + ") IS NOT TRUE" : cond;
}
} // namespace

void fleet_where(const search_list &list, std::string &sql, std::vector<fleet_param> &params)
{
    if (list.empty()) {
        sql += "true";
        return;
    }
    /* The alternatives, each a conjunction, exactly as match_search reads them. */
    sql += "((";
    for (std::size_t i = 0; i < list.size(); i++) {
        if (i > 0) sql += list[i].or_term ? ") OR (" : " AND ";
        term(list[i], sql, params);
    }
    sql += "))";
}
