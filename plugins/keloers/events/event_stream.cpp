#include "plugins/keloers/events/event_stream.h"

#include <cerrno>

bool event_stream::write_pending() noexcept
{
    if (!sink_.connect(path_.c_str())) return false;
    for (const std::string &r : pending_)
        if (!sink_.send(r)) return false;
    return true;
}

bool event_stream::send(std::string record) noexcept
{
    try {
        pending_bytes_ += record.size();
        pending_.push_back(std::move(record));
    } catch (...) {
        errno = ENOMEM;
        return false;
    }
    if (sink_.connected() && sink_.send(pending_.back())) {
        if (pending_bytes_ >= confirm_bytes) return confirm();
        return true;
    }
    /* Broken (or never made): once more from the last confirmed record on. */
    if (!write_pending()) return false;
    if (pending_bytes_ >= confirm_bytes) return confirm();
    return true;
}

bool event_stream::confirm() noexcept
{
    if (pending_.empty()) return true;
    if (!sink_.connected() && !write_pending()) return false;
    if (!sink_.finish()) {
        /* It may have read some of it or none: all of it again, then once more the hand-over. */
        if (!write_pending() || !sink_.finish()) return false;
    }
    pending_.clear();
    pending_bytes_ = 0;
    return true;
}
