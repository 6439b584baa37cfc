/*
 * keloreplay -D HOST/ID (and -e): a session replayed from the central
 * store. The session is looked up by host and local identifier (or UUID),
 * the sequence numbers of its chunks are read first so that every gap is
 * named before the replay starts, and then the chunks come one row at a
 * time, each checked (fleet_chunk.h) before a byte of it is used.
 *
 * Timing: each chunk knows its offset from the session's start, so after
 * a gap the replay waits out the missing time too and the rest keeps its
 * place in the recorded schedule.
 */
#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>

#include "common/gettext.h"
#include "common/kelo_error.h"
#include "plugins/keloers/iolog/iolog.h"
#include "plugins/keloers/replay/fleet.h"
#include "plugins/keloers/replay/fleet_chunk.h"
#include "plugins/keloers/replay/fleet_store.h"
#include "plugins/keloers/replay/session_source.h"
#include "plugins/keloers/replay/visible.h"

namespace
{
struct central_session {
    std::string host, session, name, cmd;
    long long tstamp = 0;
    bool started = false, ended = false;
    std::uint64_t chunks = 0;
};

/* 8-4-4-4-12 hexadecimal digits. */
bool is_uuid(const std::string &id)
{
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); i++) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? id[i] != '-' : std::strchr("0123456789abcdefABCDEF", id[i]) == nullptr)
            return false;
    }
    return true;
}

central_session find(fleet_store &store, const char *name)
{
    const char *slash = std::strchr(name, '/');
    if (slash == nullptr || slash == name || slash[1] == '\0')
        errorx(1, _("invalid session ID \"%s\": with -D it is HOST/ID"), visible(name).c_str());
    central_session s;
    s.host.assign(name, static_cast<std::size_t>(slash - name));
    s.name = name;
    const std::string id = slash + 1;
    const std::string columns = "SELECT session::text, started, ended, coalesce(chunks, 0), "
                                "coalesce(tstamp, 0), coalesce(command, ''::bytea) "
                                "FROM kelo.sessions WHERE host = $1::bytea AND ";
    fleet_result r =
        is_uuid(id) ? store.query(columns + "session = $2::uuid", {{s.host, true}, {id, false}})
                    : store.query(columns + "local_id = $2::bytea ORDER BY tstamp",
                                  {{s.host, true}, {id, true}});
    const int n = PQntuples(r.get());
    if (n == 0) errorx(1, _("no session %s in the central store"), visible(name).c_str());
    if (n > 1) {
        std::string ids;
        for (int i = 0; i < n; i++)
            ids += std::string(i > 0 ? ", " : "") + std::string(fleet_bytes(r.get(), i, 0));
        errorx(1, _("%s names %d sessions of the central store; give one of their UUIDs: %s"),
               visible(name).c_str(), n, ids.c_str());
    }
    s.session = fleet_bytes(r.get(), 0, 0);
    s.started = fleet_int(r.get(), 0, 1) != 0;
    s.ended = fleet_int(r.get(), 0, 2) != 0;
    s.chunks = static_cast<std::uint64_t>(fleet_int(r.get(), 0, 3));
    s.tstamp = fleet_int(r.get(), 0, 4);
    s.cmd = fleet_bytes(r.get(), 0, 5);
    return s;
}

/* Names every gap on standard error; the replay goes on without the missing chunks. */
void report_gaps(fleet_store &store, const central_session &s)
{
    std::vector<std::uint64_t> present;
    store.each_row("SELECT seq FROM kelo.chunks WHERE host = $1::bytea AND session = $2::uuid "
                   "ORDER BY seq",
                   {{s.host, true}, {s.session, false}}, [&](const PGresult *r) {
                       present.push_back(static_cast<std::uint64_t>(fleet_int(r, 0, 0)));
                   });
    std::vector<fleet_gap> gaps;
    if (!fleet_find_gaps(present, s.ended ? std::optional(s.chunks) : std::nullopt, gaps))
        errorx(1, _("%s: the central store holds chunks the session's end does not count"),
               visible(s.name).c_str());
    const std::string name = visible(s.name);
    if (!s.started)
        warningx(_("%s: the session's start has not arrived in the central store"), name.c_str());
    for (const fleet_gap &g : gaps) {
        if (g.first == g.last)
            warningx(_("%s: chunk %llu of %llu is missing from the central store"), name.c_str(),
                     static_cast<unsigned long long>(g.first),
                     static_cast<unsigned long long>(s.chunks));
        else
            warningx(_("%s: chunks %llu to %llu of %llu are missing from the central store"),
                     name.c_str(), static_cast<unsigned long long>(g.first),
                     static_cast<unsigned long long>(g.last),
                     static_cast<unsigned long long>(s.chunks));
    }
    if (!s.ended)
        warningx(_("%s: the session's end has not arrived in the central store: it still runs, "
                   "or its last chunks are missing"),
                 name.c_str());
    std::fflush(stderr);
}

/*
 * The chunks of a central session, as records. A record the host split
 * over chunks (its pieces after the first marked as continuing it) is one
 * record again, and its bytes are handed on in the pieces a local replay
 * reads, so that an export is the same byte for byte.
 */
class central_source final : public session_source
{
  public:
    central_source(fleet_store &store, const central_session &s) : store_(store), s_(s) {}

    bool next_record(timing_record &rec) override
    {
        while (next_ >= records_.size()) {
            if (!fetch()) return false;
        }
        const fleet_record &r = records_[next_];
        std::int64_t delay = r.delay_ns;
        /* After a gap the missing time is waited too: each chunk knows where it starts. */
        if (next_ == 0 && offset_ns_ > elapsed_ns_) delay += offset_ns_ - elapsed_ns_;
        elapsed_ns_ += delay;
        rec.index = r.index;
        rec.delay = {static_cast<time_t>(delay / 1000000000LL),
                     static_cast<long>(delay % 1000000000LL)};
        current_.assign(data_, data_at_, r.nbytes);
        take();
        /* Its continuations, in this chunk or the next ones (never across a gap). */
        for (;;) {
            if (next_ >= records_.size() && !fetch()) break;
            if (!records_[next_].cont || records_[next_].index != rec.index) break;
            current_.append(data_, data_at_, records_[next_].nbytes);
            take();
        }
        rec.nbytes = current_.size();
        return true;
    }

    bool has_stream(int index) const override { return index >= 0 && index < IOFD_TIMING; }

    void read_chunk(int, std::size_t nbytes, const chunk_piece &piece) override
    {
        /* In the pieces of a local replay (local_source), for an export that is the same. */
        constexpr std::size_t piece_size = 32 * 1024;
        for (std::size_t at = 0; at < nbytes && at < current_.size(); at += piece_size)
            piece(current_.data() + at, std::min(piece_size, current_.size() - at));
    }

  private:
    void take()
    {
        data_at_ += records_[next_].nbytes;
        next_++;
    }

    /* The next chunk row: false when there is none left. */
    bool fetch()
    {
        if (row_ >= rows_.size()) {
            /* A batch at a time, after the last one read: memory stays bounded. */
            rows_.clear();
            row_ = 0;
            const char *sql = "SELECT seq, off_ns, array_to_string(timing, ' '), data "
                              "FROM kelo.chunks WHERE host = $1::bytea AND session = $2::uuid "
                              "AND seq > $3::int8 ORDER BY seq LIMIT 64";
            store_.each_row(
                sql, {{s_.host, true}, {s_.session, false}, {std::to_string(last_seq_), false}},
                [&](const PGresult *r) { rows_.emplace_back(copy(r)); });
            if (rows_.empty()) return false;
        }
        row &c = rows_[row_++];
        if (!fleet_parse_timing(c.timing, c.data.size(), records_))
            errorx(1, _("%s: chunk %lld in the central store is damaged"), visible(s_.name).c_str(),
                   static_cast<long long>(c.seq));
        /* The first record after a gap continues nothing that is here. */
        if (c.seq != last_seq_ + 1) records_[0].cont = false;
        last_seq_ = c.seq;
        data_ = std::move(c.data);
        c.timing.clear();
        offset_ns_ = c.off_ns;
        next_ = 0;
        data_at_ = 0;
        return true;
    }

    struct row {
        std::int64_t seq, off_ns;
        std::string timing, data;
    };
    static row copy(const PGresult *r)
    {
        return {fleet_int(r, 0, 0), fleet_int(r, 0, 1), std::string(fleet_bytes(r, 0, 2)),
                std::string(fleet_bytes(r, 0, 3))};
    }

    fleet_store &store_;
    const central_session &s_;
    std::int64_t last_seq_ = 0;
    std::vector<row> rows_;
    std::size_t row_ = 0;
    std::vector<fleet_record> records_;
    std::size_t next_ = 0;
    std::string data_;
    std::size_t data_at_ = 0;
    std::string current_;
    std::int64_t offset_ns_ = 0, elapsed_ns_ = 0;
};
} // namespace

int fleet_replay_session(const replay_options &opts, const char *conninfo, const char *name)
{
    fleet_store store(conninfo);
    const central_session s = find(store, name);
    replay_announce(s.cmd);
    report_gaps(store, s);
    central_source source(store, s);
    return replay_play(opts, source);
}

int fleet_export_session(const replay_options &opts, const export_options &eo, const char *conninfo,
                         const char *name)
{
    fleet_store store(conninfo);
    const central_session s = find(store, name);
    report_gaps(store, s);
    central_source source(store, s);
    return export_play(opts, eo, source, s.tstamp, s.cmd);
}
