/*
 * The files of one recorded session as keloreplay reads them: the
 * session's directory built from its identifier, the streams and the
 * timing file opened through zlib (plain or gzip alike), the "log" file.
 *
 * Every failure here is fatal, with the file it concerns named in the
 * message; the terminal is restored first (replay_restore_terminal), so
 * that a message is never drawn in raw mode.
 */
#ifndef KELOERS_REPLAY_SESSION_FILES_H
#define KELOERS_REPLAY_SESSION_FILES_H

#include <cstddef>
#include <ctime>
#include <memory>
#include <zlib.h>

#include "plugins/keloers/iolog/iolog.h"
#include "plugins/keloers/replay/session_source.h"

struct gz_closer {
    void operator()(gzFile f) const { gzclose(f); }
};
using gz_file = std::unique_ptr<gzFile_s, gz_closer>;

class session_files
{
  public:
    /* The session id below session_dir; an unsafe id or a path too long is fatal. */
    session_files(const char *session_dir, const char *id);

    /* Opens stream index (the timing file too) for reading. */
    void open(int index);
    /* open, but a file that does not exist is not an error: false, and it stays closed. */
    bool open_if_present(int index);
    gzFile stream(int index) const { return streams_[index].get(); }

    /*
     * The next record of the (open) timing file; false at its end. An
     * invalid line and a failed read are fatal. decimal_point: the
     * locale's, which a delay may use in place of ".".
     */
    bool next_record(const char *decimal_point, timing_record &rec);

    /*
     * Reads the next nbytes of stream index through buf (size bytes),
     * handing each piece to piece(buf, length). A stream that ends or
     * fails before is fatal, after piece saw what could be read.
     */
    template <typename F>
    void read_chunk(int index, std::size_t nbytes, char *buf, unsigned size, F piece)
    {
        gzFile f = stream(index);
        while (nbytes > 0) {
            unsigned want = nbytes < size ? static_cast<unsigned>(nbytes) : size;
            int n = gzread(f, buf, want);
            if (n > 0) piece(buf, static_cast<std::size_t>(n));
            /* a short read is the end of the stream, or damage: gzerror tells */
            if (n < static_cast<int>(want)) fatal_read(index);
            nbytes -= static_cast<std::size_t>(n);
        }
    }

    /* Ends the program after a short or failed read of stream index. */
    [[noreturn]] void fatal_read(int index);

    /* Reads the "log" file; fewer than three lines is fatal. */
    log_info read_log();

    /* The path of one of the session's files; valid until the next call. */
    const char *file(const char *name);

  private:
    void open_as(int index, int fd);

    char path_[IOLOG_PATH_MAX]; /* the session directory, then one of its files */
    std::size_t len_;           /* length of the directory part */
    gz_file streams_[IOFD_MAX];
};

/* A local session as a source of records for the replay and the export. */
class local_source final : public session_source
{
  public:
    local_source(session_files &files, const char *decimal_point)
        : files_(files), decimal_point_(decimal_point)
    {
    }
    bool next_record(timing_record &rec) override
    {
        return files_.next_record(decimal_point_, rec);
    }
    bool has_stream(int index) const override { return files_.stream(index) != nullptr; }
    void read_chunk(int index, std::size_t nbytes, const chunk_piece &piece) override
    {
        files_.read_chunk(index, nbytes, buf_, sizeof buf_, piece);
    }

  private:
    session_files &files_;
    const char *decimal_point_;
    char buf_[32 * 1024];
};

#endif
