-- kelo's fleet store on PostgreSQL 15: the decisions and sessions every
-- host's rsyslog forwards to the central rsyslog, which inserts each event
-- as it came into kelo.inbox; a trigger files it into the tables.
--
-- Fill in: the passwords of the two login roles, as psql variables, and
-- run it once, as a superuser, in a database of its own made for it:
--
--   createdb -E UTF8 -T template0 kelo
--   psql -v ON_ERROR_STOP=1 -v writer_password='...' -v reader_password='...' \
--        -d kelo -f schema.sql
--
-- Roles:
--   kelo_writer  what the central rsyslog logs in as: it may insert into
--                kelo.inbox and do nothing else (no reading, no updates,
--                no deletes, not even of what it inserted);
--   kelo_reader  what keloreplay -D logs in as: it may read the sessions,
--                chunks and decisions, and change nothing;
--   kelo_owner   owns the schema and the trigger (no login).
--
-- Every table is keyed so that an event delivered twice (a retried RELP
-- frame, a queue replayed after a crash) is stored once: decisions by
-- (host, id), sessions by (host, session), chunks by (host, session,
-- seq). A session's start is its seq 0 and its end seq chunks + 1, both in
-- kelo.sessions. Byte fields are bytea: names, paths and arguments are
-- not UTF-8 clean, and what arrives is what the host sent.
--
-- An event that cannot be filed (not JSON, not an event of this version,
-- a missing field, a chunk whose timing does not add up to its bytes) is
-- kept in kelo.rejects with the reason, and the insert succeeds anyway: a
-- bad record must never stop the queue of the events behind it.

\set ON_ERROR_STOP on
BEGIN;

CREATE ROLE kelo_owner NOLOGIN;
CREATE ROLE kelo_writer LOGIN PASSWORD :'writer_password';
CREATE ROLE kelo_reader LOGIN PASSWORD :'reader_password';

CREATE SCHEMA kelo AUTHORIZATION kelo_owner;
REVOKE ALL ON SCHEMA kelo FROM PUBLIC;
SET ROLE kelo_owner;

CREATE TABLE kelo.inbox (
    peer text,
    msg text
);

CREATE TABLE kelo.rejects (
    received timestamptz NOT NULL DEFAULT now(),
    peer text,
    msg text,
    error text
);

CREATE TABLE kelo.decisions (
    host bytea NOT NULL,
    id uuid NOT NULL,
    tstamp bigint NOT NULL,          -- seconds since the epoch
    nsec integer NOT NULL DEFAULT 0,
    user_name bytea NOT NULL,
    uid bigint,
    tty bytea,
    cwd bytea,
    runas_user bytea,
    runas_group bytea,
    command bytea,
    args bytea[],
    allowed boolean NOT NULL,
    reason bytea,
    rule bytea,                      -- file:line of the allowing rule
    why bytea,                       -- what refused it
    peer text,                       -- the address the event came from
    received timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (host, id)
);
CREATE INDEX decisions_time ON kelo.decisions (tstamp);
CREATE INDEX decisions_user ON kelo.decisions (user_name, tstamp);

CREATE TABLE kelo.sessions (
    host bytea NOT NULL,
    session uuid NOT NULL,
    -- the start (seq 0): the session's "log" fields as the host's file holds them
    started boolean NOT NULL DEFAULT false,
    local_id bytea,
    dir bytea,
    decision uuid,
    tstamp bigint,
    user_name bytea,
    runas_user bytea,
    runas_group bytea,
    tty bytea,
    cwd bytea,
    command bytea,
    command_text text,               -- command as text, for regular expressions
    lines integer,
    cols integer,
    log_input boolean,
    log_output boolean,
    stream boolean,
    -- the end (seq chunks + 1)
    ended boolean NOT NULL DEFAULT false,
    exit_status integer,
    signal integer,
    errno integer,
    duration_ns bigint,
    bytes bigint[],                  -- stdin, stdout, stderr, ttyin, ttyout
    chunks bigint,
    sealed boolean,
    seal text,                       -- the session's seal: the host's chain head after it
    prev_id bytea,
    prev_seal text,
    end_received timestamptz,
    peer text,
    received timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (host, session)
);
CREATE INDEX sessions_time ON kelo.sessions (tstamp);
CREATE INDEX sessions_user ON kelo.sessions (user_name, tstamp);
CREATE INDEX sessions_runas ON kelo.sessions (runas_user, tstamp);
CREATE INDEX sessions_host ON kelo.sessions (host, tstamp);
CREATE INDEX sessions_local ON kelo.sessions (host, local_id);
CREATE INDEX sessions_chain ON kelo.sessions (host, dir, end_received);

CREATE TABLE kelo.chunks (
    host bytea NOT NULL,
    session uuid NOT NULL,
    seq bigint NOT NULL,
    off_ns bigint NOT NULL,          -- time from the session's start to the first record
    timing bigint[] NOT NULL,        -- stream, delay in ns (-1: continues the record
                                     -- before), byte count; per record
    data bytea NOT NULL,             -- the records' bytes, in order
    received timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (host, session, seq)
);

-- A byte field of an event: "key" (UTF-8 text) or "key64" (base64).
CREATE FUNCTION kelo.field(j jsonb, k text) RETURNS bytea
LANGUAGE sql IMMUTABLE STRICT AS $$
    SELECT CASE WHEN j ? k THEN convert_to(j ->> k, 'UTF8')
                WHEN j ? (k || '64') THEN decode(j ->> (k || '64'), 'base64') END
$$;

CREATE FUNCTION kelo.field_list(j jsonb, k text) RETURNS bytea[]
LANGUAGE sql IMMUTABLE STRICT AS $$
    SELECT CASE
        WHEN j ? k THEN ARRAY(SELECT convert_to(x, 'UTF8')
                              FROM jsonb_array_elements_text(j -> k) WITH ORDINALITY AS e(x, n)
                              ORDER BY n)
        WHEN j ? (k || '64') THEN ARRAY(SELECT decode(x, 'base64')
                              FROM jsonb_array_elements_text(j -> (k || '64'))
                                   WITH ORDINALITY AS e(x, n)
                              ORDER BY n) END
$$;

-- Bytes as text for regular expressions: UTF-8 as it is, anything else escaped.
CREATE FUNCTION kelo.as_text(b bytea) RETURNS text
LANGUAGE plpgsql IMMUTABLE STRICT AS $$
BEGIN
    RETURN convert_from(b, 'UTF8');
EXCEPTION WHEN others THEN
    RETURN encode(b, 'escape');
END
$$;

CREATE FUNCTION kelo.need(v anyelement, what text) RETURNS anyelement
LANGUAGE plpgsql IMMUTABLE AS $$
BEGIN
    IF v IS NULL THEN
        RAISE EXCEPTION 'the event has no %', what;
    END IF;
    RETURN v;
END
$$;

CREATE FUNCTION kelo.file_event() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, kelo AS $$
DECLARE
    j jsonb;
    kind text;
    from_host bytea;
    t bigint[];
    total bigint := 0;
    i integer;
BEGIN
    BEGIN
        IF NEW.msg IS NULL OR left(ltrim(NEW.msg), 5) <> '@cee:' THEN
            RAISE EXCEPTION 'not an event (no @cee: cookie)';
        END IF;
        j := substr(ltrim(NEW.msg), 6)::jsonb;
        IF jsonb_typeof(j) <> 'object' OR j ->> 'kelo' IS DISTINCT FROM '1' THEN
            RAISE EXCEPTION 'not an event of version 1';
        END IF;
        kind := j ->> 'type';
        from_host := kelo.need(kelo.field(j, 'host'), 'host');
        IF kind = 'decision' THEN
            INSERT INTO kelo.decisions (host, id, tstamp, nsec, user_name, uid, tty, cwd,
                                        runas_user, runas_group, command, args, allowed,
                                        reason, rule, why, peer)
            VALUES (from_host, kelo.need((j ->> 'id')::uuid, 'id'),
                    kelo.need((j ->> 'time')::bigint, 'time'), coalesce((j ->> 'nsec')::integer, 0),
                    kelo.need(kelo.field(j, 'user'), 'user'), (j ->> 'uid')::bigint,
                    kelo.field(j, 'tty'), kelo.field(j, 'cwd'), kelo.field(j, 'runas_user'),
                    kelo.field(j, 'runas_group'), kelo.field(j, 'command'),
                    kelo.field_list(j, 'args'), kelo.need((j ->> 'allowed')::boolean, 'allowed'),
                    kelo.field(j, 'reason'), kelo.field(j, 'rule'), kelo.field(j, 'why'), NEW.peer)
            ON CONFLICT DO NOTHING;
        ELSIF kind = 'session_start' THEN
            INSERT INTO kelo.sessions AS s (host, session, started, local_id, dir, decision,
                                            tstamp, user_name, runas_user, runas_group, tty,
                                            cwd, command, command_text, lines, cols, log_input,
                                            log_output, stream, peer)
            VALUES (from_host, kelo.need((j ->> 'session')::uuid, 'session'), true,
                    kelo.need(kelo.field(j, 'id'), 'id'), kelo.field(j, 'dir'),
                    (j ->> 'decision')::uuid, kelo.need((j ->> 'time')::bigint, 'time'),
                    kelo.need(kelo.field(j, 'user'), 'user'), kelo.field(j, 'runas_user'),
                    kelo.field(j, 'runas_group'), kelo.field(j, 'tty'), kelo.field(j, 'cwd'),
                    kelo.field(j, 'command'), kelo.as_text(kelo.field(j, 'command')),
                    (j ->> 'lines')::integer, (j ->> 'cols')::integer,
                    (j ->> 'input')::boolean, (j ->> 'output')::boolean,
                    (j ->> 'stream')::boolean, NEW.peer)
            ON CONFLICT (host, session) DO UPDATE
                SET started = true, local_id = EXCLUDED.local_id, dir = EXCLUDED.dir,
                    decision = EXCLUDED.decision, tstamp = EXCLUDED.tstamp,
                    user_name = EXCLUDED.user_name, runas_user = EXCLUDED.runas_user,
                    runas_group = EXCLUDED.runas_group, tty = EXCLUDED.tty, cwd = EXCLUDED.cwd,
                    command = EXCLUDED.command, command_text = EXCLUDED.command_text,
                    lines = EXCLUDED.lines, cols = EXCLUDED.cols, log_input = EXCLUDED.log_input,
                    log_output = EXCLUDED.log_output, stream = EXCLUDED.stream,
                    peer = EXCLUDED.peer
                WHERE NOT s.started;
        ELSIF kind = 'session_end' THEN
            INSERT INTO kelo.sessions AS s (host, session, ended, local_id, dir, exit_status,
                                            signal, errno, duration_ns, bytes, chunks, sealed,
                                            seal, prev_id, prev_seal, end_received, peer)
            VALUES (from_host, kelo.need((j ->> 'session')::uuid, 'session'), true,
                    kelo.field(j, 'id'), kelo.field(j, 'dir'), (j ->> 'exit')::integer,
                    (j ->> 'signal')::integer, (j ->> 'errno')::integer,
                    (j ->> 'duration_ns')::bigint,
                    ARRAY(SELECT x::bigint FROM jsonb_array_elements_text(j -> 'bytes')
                          WITH ORDINALITY AS e(x, n) ORDER BY n),
                    kelo.need((j ->> 'chunks')::bigint, 'chunks'), (j ->> 'sealed')::boolean,
                    j ->> 'seal', kelo.field(j, 'prev_id'), j ->> 'prev_seal', now(), NEW.peer)
            ON CONFLICT (host, session) DO UPDATE
                SET ended = true, exit_status = EXCLUDED.exit_status, signal = EXCLUDED.signal,
                    errno = EXCLUDED.errno, duration_ns = EXCLUDED.duration_ns,
                    bytes = EXCLUDED.bytes, chunks = EXCLUDED.chunks, sealed = EXCLUDED.sealed,
                    seal = EXCLUDED.seal, prev_id = EXCLUDED.prev_id,
                    prev_seal = EXCLUDED.prev_seal, end_received = EXCLUDED.end_received
                WHERE NOT s.ended;
        ELSIF kind = 'chunk' THEN
            t := ARRAY(SELECT v::bigint
                       FROM jsonb_array_elements(j -> 't') WITH ORDINALITY AS r(rec, rn),
                            jsonb_array_elements_text(r.rec) WITH ORDINALITY AS f(v, fn)
                       ORDER BY rn, fn);
            IF cardinality(t) = 0 OR cardinality(t) % 3 <> 0 THEN
                RAISE EXCEPTION 'a chunk whose timing is not in threes';
            END IF;
            FOR i IN 1 .. cardinality(t) / 3 LOOP
                -- a delay of -1: a later piece of the record before it
                IF t[3 * i - 2] NOT BETWEEN 0 AND 5 OR t[3 * i - 1] < -1 OR t[3 * i] < 0 THEN
                    RAISE EXCEPTION 'a chunk with a bad timing record';
                END IF;
                total := total + t[3 * i];
            END LOOP;
            IF total <> length(kelo.need(kelo.field(j, 'data'), 'data')) THEN
                RAISE EXCEPTION 'a chunk whose timing does not add up to its bytes';
            END IF;
            INSERT INTO kelo.chunks (host, session, seq, off_ns, timing, data)
            VALUES (from_host, kelo.need((j ->> 'session')::uuid, 'session'),
                    kelo.need((j ->> 'seq')::bigint, 'seq'),
                    coalesce((j ->> 'off')::bigint, 0), t, kelo.field(j, 'data'))
            ON CONFLICT DO NOTHING;
        ELSE
            RAISE EXCEPTION 'an event of unknown type %', coalesce(kind, '(none)');
        END IF;
    EXCEPTION WHEN others THEN
        INSERT INTO kelo.rejects (peer, msg, error) VALUES (NEW.peer, NEW.msg, SQLERRM);
    END;
    RETURN NULL; -- the inbox itself keeps nothing
END
$$;

CREATE TRIGGER file_event BEFORE INSERT ON kelo.inbox
    FOR EACH ROW EXECUTE FUNCTION kelo.file_event();

RESET ROLE;

REVOKE ALL ON ALL TABLES IN SCHEMA kelo FROM PUBLIC;
REVOKE ALL ON ALL FUNCTIONS IN SCHEMA kelo FROM PUBLIC;
GRANT USAGE ON SCHEMA kelo TO kelo_writer, kelo_reader;
GRANT INSERT ON kelo.inbox TO kelo_writer;
GRANT SELECT ON kelo.decisions, kelo.sessions, kelo.chunks TO kelo_reader;

COMMIT;
