#pragma once

#include <ogg/ogg.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <ios>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

namespace detail {

// Sorts the pages of an Ogg file, read forward with libogg, into links, and tells what it saw. It knows
// nothing of any codec: a classifier says which first pages begin a stream of the codec wanted.
//
// Every page's serial number, sequence number and flags are seen. A link begins with a run of first
// pages, one per stream (where a serial number has two first pages in one run, the stream of the later
// one, whose pages follow it, is the serial's); its stream is the one of the wanted codec whose next page
// comes first (the other first pages of the run are stray, and a run with no stream of that codec is a
// link of another codec, as is one whose wanted stream sends no page before the next link: a link lost).
// Where the run holds two streams of the wanted codec or more, the one whose first page came first is the
// link's where its page comes before the others have sent more than `late_pages` (16) pages; the pages of the
// other one are held until then (at most that many), and are the link's only where that one never comes.
// Sequence numbers may start anywhere and count on modulo 2^32. Inside a link, a run of first pages that
// the link's own page follows is stray, except that a first page under the link's own serial number
// starts a new stream where that serial's next page is the one that follows that first page, or, unless
// the first page is a copy of the link's own (byte for byte), not the one the link awaits: two streams
// under one serial number are never taken for one. Such a run waits through up to `late_pages` more pages
// of the link: a page of its streams in that time begins the next link, after the link's own last pages
// that came late. Under one serial number, a copy of one of the link's last pages of audio after such a
// run (where the run's first page is not a copy of the link's) begins nothing, and the page that the link
// before (ended without its end-of-stream page) awaited, coming in the next link's first `late_pages`
// pages, flagged as a last page or far from that link's numbering, is that link's late page: both belong
// to no link. Pages of the link's other streams are stray. A page equal to the one the link's stream has
// just given (serial number, sequence number and bytes), or, before its end, to one of its last
// `late_pages` pages of audio out of the numbering it awaits (sequence number, checksum and size), is that
// page given twice, and is passed over without a word, also among pages held. The link's pages after a
// page flagged as its stream's last are its own where they continue its numbering (the flag was set too
// early); pages of a serial number that no first page of the link introduced, and the link's own pages
// after its end-of-stream page out of that numbering (a repeated end, or a stream cut and resumed),
// belong to no link, and are bytes not read. Bytes that are
// no page after first pages split their run into parts: the part of the stream whose page comes first
// begins the link (a page of another codec's stream, in a part that holds no stream of the codec wanted
// where another part holds one, is stray), each part before it is a link whose pages were lost, the part right after it waits,
// as a run, for the link to end (a page of its streams while the link is open belongs to no link, as do
// those of the parts after it), and where the open
// link's own page comes first, every part is stray. At the end of the data, a run of first pages after a
// closed link, or a page cut short that begins a link, is a link cut off. The streams of a run are found
// by their serial number in a hash table, which a long run leaves large: it is given back once the run
// is over, so that each later run costs what it holds.
class ogg_page_sorter {
public:
    enum class kind {
        // A link begins: its place, and for a stream of the wanted codec its serial number and where its
        // first page starts (`wanted`); a link of no stream of that codec has `wanted` false.
        link_start,
        // A page of the link's stream, at `page`.
        link_page,
        // A page of another stream of the link, or one of a stray run's streams.
        stray_page,
        // The first pages of a link came, and then bytes that are no page instead of its pages, or its
        // stream of the wanted codec sent no page before the next link began or the data ended (`at_end`).
        lost_link,
        // Bytes that belong to no link: `bytes` of them from `at`, after the start of link `place` (-1: before
        // the first link).
        unread,
        // The link at `place` ends: whether its end-of-stream page came (`ended`), whether bytes that are no
        // page came while it was open (`damaged`), and whether the data ended with it (`at_end`).
        link_end,
        // The data ends cut off in the link at `place`.
        cut,
    };
    struct event {
        kind what = kind::link_page;
        long place = -1;
        std::uint32_t serial = 0;
        std::streamoff at = 0;
        std::streamoff bytes = 0;
        bool wanted = false;
        bool ended = false;
        bool damaged = false;
        bool at_end = false;
        ogg_page* page = nullptr;
    };
    // Reads up to n bytes of the file into a buffer; 0 or less at the end of the data.
    using reader = std::function<std::streamsize(char*, std::streamsize)>;
    // Whether a first page begins a stream of the codec wanted.
    using classifier = std::function<bool(ogg_page&)>;

    ogg_page_sorter(reader read, classifier wanted) : read_(std::move(read)), wanted_(std::move(wanted)) {
        ogg_sync_init(&sync_);
    }
    ~ogg_page_sorter() { ogg_sync_clear(&sync_); }
    ogg_page_sorter(const ogg_page_sorter&) = delete;
    ogg_page_sorter& operator=(const ogg_page_sorter&) = delete;

    // The next event; false once the data has ended and every event was given. A page an event points
    // to stays valid until the next call.
    bool next(event& out) {
        while (events_.empty()) {
            if (done_) return false;
            step();
        }
        out = events_.front();
        events_.pop_front();
        return true;
    }

    // The links met so far.
    long links() const { return place_ + 1; }
    // The bytes read up to the end of the last page (the file's size once the data has ended).
    std::streamoff bytes_read() const { return page_at_; }
    // The size of the table of the run of first pages (its buckets).
    std::size_t run_table_size() const { return run_.bucket_count(); }

private:
    // A stream of a run: where its first page starts for a stream of the wanted codec (-1 for another
    // codec's), that page's sequence number, the part of the run it came in (bytes that are no page after
    // first pages begin a new part), a digest of the page's bytes, and the page's place in the run.
    struct run_stream {
        std::streamoff at;
        std::uint32_t sequence;
        std::uint32_t part;
        std::uint64_t digest;
        std::uint64_t order;
    };
    // The streams of a run, by serial number.
    using run_table = std::unordered_map<std::uint32_t, run_stream>;
    // The link: none yet or closed by a lost link, a stream of the wanted codec, a run whose page of another
    // codec came first (waiting for the wanted stream's), a run of two streams of the wanted codec or more
    // whose later one's page came first (choosing: waiting for the earlier one's), or a link of another codec.
    enum class link_state { none, wanted, waiting, choosing, other };

    void step() {
        // The pages held while choosing a link's stream were all handed out.
        released_.clear();
        released_pages_.clear();
        std::streamoff at = 0;
        if (!next_page(page_, at)) {
            finish();
            done_ = true;
            return;
        }
        take(page_, at);
    }

    bool next_page(ogg_page& page, std::streamoff& at) {
        constexpr long chunk = 65536;
        for (;;) {
            const long size = ogg_sync_pageseek(&sync_, &page);
            if (size > 0) {
                at = page_at_;
                page_at_ += size;
                return true;
            }
            if (size < 0) {
                // Bytes that are no page: where they follow a run of first pages, the run's last part may
                // have lost its link's pages, else the open link may have lost one.
                if (garbage_ == 0) garbage_at_ = page_at_;
                garbage_ -= size;
                page_at_ -= size;
                if (in_run_ && !run_waits_) {
                    run_garbage_ = true;
                } else if (state_ != link_state::none && !eos_) {
                    link_garbage_ = true;
                }
                continue;
            }
            char* buffer = ogg_sync_buffer(&sync_, chunk);
            if (buffer == nullptr) throw std::bad_alloc();
            const std::streamsize got = read_(buffer, chunk);
            if (got <= 0) {
                // What is left begins a page that the data does not hold whole.
                const long left = sync_.fill - sync_.returned;
                const char* rest = reinterpret_cast<const char*>(sync_.data) + sync_.returned;
                cut_short_ = left > 0 && std::memcmp(rest, "OggS", static_cast<std::size_t>(std::min(left, 4L))) == 0;
                // The page's flags, where the data holds them: whether it is a first page.
                cut_first_page_ = cut_short_ && left > 5 && (static_cast<unsigned char>(rest[5]) & 0x02) != 0;
                return false;
            }
            ogg_sync_wrote(&sync_, static_cast<long>(got));
        }
    }

    void push(event e) {
        flush_unread();
        events_.push_back(e);
    }

    void flush_unread() {
        if (unread_bytes_ == 0) return;
        event e;
        e.what = kind::unread;
        e.place = unread_place_;
        e.at = unread_at_;
        e.bytes = unread_bytes_;
        events_.push_back(e);
        unread_bytes_ = 0;
    }

    // A page that belongs to no link, with the bytes that are no page just before it.
    void note_unread(ogg_page& page, std::streamoff at) {
        std::streamoff from = at;
        std::streamoff bytes = page.header_len + page.body_len;
        if (garbage_ > 0 && garbage_at_ + garbage_ == at) {
            from = garbage_at_;
            bytes += garbage_;
        }
        garbage_ = 0;
        if (unread_bytes_ > 0 && (unread_place_ != place_ || unread_at_ + unread_bytes_ != from)) flush_unread();
        if (unread_bytes_ == 0) {
            unread_at_ = from;
            unread_place_ = place_;
        }
        unread_bytes_ += bytes;
    }

    void give_back(run_table& table) {
        if (table.bucket_count() > 64) {
            run_table().swap(table);
        } else {
            table.clear();
        }
    }

    void end_link(bool at_end) {
        if (state_ == link_state::none) return;
        // The stream of the link that ends without its end-of-stream page, and the page it awaits, against
        // which a late page of it after the next link's first pages is known (through that link's first
        // `late_pages` pages).
        const bool linked = state_ == link_state::wanted || state_ == link_state::other;
        before_left_ = linked && !eos_ ? late_pages : 0;
        before_serial_ = serial_;
        before_next_ = next_sequence_;
        event e;
        // A link whose stream of the wanted codec sent no page after its first is lost.
        e.what = state_ == link_state::waiting ? kind::lost_link : kind::link_end;
        e.place = place_;
        e.ended = eos_;
        e.damaged = link_garbage_;
        e.at_end = at_end;
        push(e);
        state_ = link_state::none;
    }

    // The parts of a run before a part whose page came, or before its last part at the end of the data:
    // links whose pages were lost to the bytes that are no page after them.
    void lose_parts(std::uint32_t parts) {
        for (std::uint32_t i = 0; i < parts; ++i) {
            ++place_;
            push({kind::lost_link, place_});
        }
    }

    void start_link(std::uint32_t serial, const run_stream& first_page, bool wanted) {
        state_ = wanted ? link_state::wanted : link_state::other;
        serial_ = serial;
        first_page_ = first_page;
        eos_ = false;
        link_garbage_ = false;
        next_sequence_ = first_page.sequence + 1;
        has_last_page_ = false;
        recent_count_ = 0;
        recent_next_ = 0;
        event e;
        e.what = kind::link_start;
        e.place = place_;
        e.serial = serial;
        e.at = first_page.at;
        e.wanted = wanted;
        push(e);
    }

    // A digest of a page's bytes (64-bit FNV-1a), by which a copy of a first page is told from another.
    static std::uint64_t digest_of(const ogg_page& page) {
        std::uint64_t hash = 0xcbf29ce484222325u;
        const auto add = [&hash](const unsigned char* bytes, long size) {
            for (long i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 0x100000001b3u;
        };
        add(page.header, page.header_len);
        add(page.body, page.body_len);
        return hash ^ static_cast<std::uint64_t>(page.header_len + page.body_len);
    }

    static std::uint32_t sequence_of(const ogg_page& page) { return static_cast<std::uint32_t>(ogg_page_pageno(&page)); }

    void page_event(kind what, ogg_page& page, std::streamoff at) {
        garbage_ = 0;
        event e;
        e.what = what;
        e.place = place_;
        e.serial = static_cast<std::uint32_t>(ogg_page_serialno(&page));
        e.at = at;
        e.page = &page;
        push(e);
    }

    void take(ogg_page& page, std::streamoff at) {
        const auto serial = static_cast<std::uint32_t>(ogg_page_serialno(&page));
        if (ogg_page_bos(&page) != 0) {
            garbage_ = 0;
            if (state_ == link_state::choosing) release_held();
            if (in_run_ && run_garbage_) {
                // First pages after bytes that are no page that followed first pages: a new part of the run.
                // The page that tells which part begins a link, if any, may come after them.
                ++run_parts_;
                run_garbage_ = false;
            }
            // A run that the open link's pages followed was stray: these first pages begin a run of their own.
            if (!in_run_ || run_waits_) {
                give_back(run_);
                run_wanted_ = 0;
                run_garbage_ = false;
                run_parts_ = 0;
                run_pages_ = 0;
                stop_waiting();
                in_run_ = true;
            }
            const std::uint64_t digest = digest_of(page);
            const auto known = run_.find(serial);
            // A serial number's later first page (not a copy of its earlier one) is the one whose pages follow.
            ++run_pages_;
            if (known == run_.end() || known->second.digest != digest) {
                const bool wanted = wanted_(page);
                if (known != run_.end() && known->second.at >= 0) --run_wanted_;
                run_[serial] = {wanted ? at : std::streamoff{-1}, sequence_of(page), run_parts_, digest, run_pages_};
                if (wanted) ++run_wanted_;
            }
            return;
        }
        const std::uint32_t sequence = sequence_of(page);
        const bool linked = state_ == link_state::wanted || state_ == link_state::other;
        // A page equal to the one the link's stream has just given (its serial number, sequence number and
        // bytes) is that page given twice: it is passed over, and nothing of the stream is lost.
        const bool repeat = linked && repeats_last_page(page, serial, sequence);
        // The link's stream goes on while it is open, and past a page flagged as its last where the page
        // continues its numbering (the flag was set too early); other pages of its serial number after
        // that page (a repeated end, or a stream cut and resumed) are not its own.
        const bool continues = linked && serial == serial_ && (!eos_ || sequence == next_sequence_ || repeat);
        if (in_run_) {
            // The link's own page after a run is the link's, unless the run holds a first page of the same
            // serial number and this page is the one that follows that first page, or (where that first
            // page is not a copy of the link's own) not the one the link awaits: then a new stream began
            // under that serial number.
            bool own = continues;
            const auto first = run_.find(serial);
            if (own && first != run_.end()) {
                const bool copy = first->second.digest == first_page_.digest;
                if (sequence == static_cast<std::uint32_t>(first->second.sequence + 1) || (sequence != next_sequence_ && !copy))
                    own = false;
            }
            // A copy of one of the link's last pages after the run, under the serial number of a first page
            // of the run that is not a copy of the link's own (a stream that copies the link's whole gives
            // those pages again as its own), and numbered nearer behind the link's next page than ahead of
            // the one that follows that first page, begins nothing: it belongs to no link.
            if (!own && linked && serial == serial_ && first != run_.end() && first->second.digest != first_page_.digest &&
                copies_recent_page(page, sequence) &&
                static_cast<std::uint32_t>(next_sequence_ - sequence) <
                    static_cast<std::uint32_t>(sequence - first->second.sequence - 1)) {
                has_last_page_ = false;
                return note_unread(page, at);
            }
            if (own) {
                // The run was stray, or it began the next link before this link's last pages came: it waits
                // through a few more pages of the link for a page of its own streams.
                run_waits_ = true;
                wait_in_run();
                if (repeat) return skip_repeat();
            } else {
                if (first == run_.end()) {
                    // A page of another stream of the link: the run goes on waiting for the page that says
                    // whether it is stray.
                    if (state_ != link_state::none && serial != serial_ && link_streams_.count(serial) != 0) {
                        if (run_waits_) wait_in_run();
                        return page_event(kind::stray_page, page, at);
                    }
                    return note_unread(page, at);
                }
                // The streams of the parts of a run after the part that began the open link begin a link
                // only once that link has ended: until then, their pages are none of its.
                if (run_waits_ && run_after_end_ && link_open()) return note_unread(page, at);
                // A page of one of the run's streams: its part of the run begins a link, after the parts
                // before it, each a link lost. The streams of the parts after it wait, as a run of their
                // own, for the link to end.
                const run_stream first_page = first->second;
                // A page of another codec's stream whose part holds no stream of the wanted codec, where
                // another part does: it is stray, and the parts wait on for a page of a wanted stream.
                if (first_page.at < 0 && run_wanted_ > 0 && !part_wanted(first_page.part))
                    return page_event(kind::stray_page, page, at);
                end_link(false);
                lose_parts(first_page.part);
                in_run_ = false;
                stop_waiting();
                ++place_;
                give_back(link_streams_);
                link_streams_.swap(run_);
                keep_part(first_page.part);
                if (first_page.at >= 0) {
                    if (run_wanted_ > 1 && choose(serial, page)) return;
                    start_link(serial, first_page, true);
                } else if (run_wanted_ > 0) {
                    state_ = link_state::waiting;
                    return page_event(kind::stray_page, page, at);
                } else {
                    start_link(serial, first_page, false);
                    take_own(page);
                    return page_event(kind::stray_page, page, at);
                }
            }
        } else if (state_ == link_state::waiting) {
            const auto stream = link_streams_.find(serial);
            if (stream == link_streams_.end()) return note_unread(page, at);
            if (stream->second.at < 0) return page_event(kind::stray_page, page, at);
            if (run_wanted_ > 1 && choose(serial, page)) return;
            start_link(serial, stream->second, true);
        } else if (state_ == link_state::choosing) {
            if (serial == held_serial_) {
                hold(page);
                // The earlier stream sent no page while the later one sent more than the bound: the link is
                // the later one's.
                if (held_.size() > late_pages) release_held();
                return;
            }
            const auto stream = link_streams_.find(serial);
            if (stream == link_streams_.end()) return note_unread(page, at);
            if (serial != chosen_) return page_event(kind::stray_page, page, at);
            // The earlier stream's page: the link is its, and the later one's pages held are stray.
            held_.clear();
            start_link(serial, stream->second, true);
        }
        if ((state_ == link_state::wanted || state_ == link_state::other) && serial == serial_) {
            if (given_again(page, serial, sequence)) return skip_repeat();
            // The page that the link before, under the same serial number and without its end-of-stream
            // page, awaited, flagged as its stream's last or more than `late_pages` away from this link's
            // numbering either way: it is that link's late page (it came after this link's first pages), and
            // belongs to no link.
            if (sequence != next_sequence_ && sequence == before_next_ && before_left_ > 0 && before_serial_ == serial &&
                (ogg_page_eos(&page) != 0 || (static_cast<std::uint32_t>(sequence - next_sequence_) > late_pages &&
                                              static_cast<std::uint32_t>(next_sequence_ - sequence) > late_pages)))
                return note_unread(page, at);
            if (eos_ && sequence != next_sequence_) {
                has_last_page_ = false;
                return note_unread(page, at);
            }
            take_own(page);
            return page_event(state_ == link_state::wanted ? kind::link_page : kind::stray_page, page, at);
        }
        if (state_ != link_state::none && link_streams_.count(serial) != 0) return page_event(kind::stray_page, page, at);
        note_unread(page, at);
    }

    // Where the link has two streams of the wanted codec or more, and the page of one whose first page came
    // after another's comes first: the link waits for the earlier stream's page, holding the later one's
    // pages (at most `late_pages`), and is the earlier stream's where its page comes. False where the
    // stream is the earliest.
    bool choose(std::uint32_t serial, ogg_page& page) {
        const std::uint32_t earliest = first_wanted();
        if (earliest == serial) return false;
        state_ = link_state::choosing;
        chosen_ = earliest;
        held_serial_ = serial;
        held_.clear();
        hold(page);
        return true;
    }

    void hold(const ogg_page& page) {
        std::vector<unsigned char> bytes(page.header, page.header + page.header_len);
        bytes.insert(bytes.end(), page.body, page.body + page.body_len);
        held_.push_back(std::move(bytes));
        held_at_.push_back(page_at_ - page.header_len - page.body_len);
    }

    // The link is the stream whose pages were held: it begins, and its pages held are handed out.
    void release_held() {
        start_link(held_serial_, link_streams_.at(held_serial_), true);
        for (std::size_t i = 0; i < held_.size(); ++i) {
            released_.push_back(std::move(held_[i]));
            std::vector<unsigned char>& bytes = released_.back();
            ogg_page page{};
            page.header = bytes.data();
            page.header_len = 27 + bytes[26];
            page.body = bytes.data() + page.header_len;
            page.body_len = static_cast<long>(bytes.size()) - page.header_len;
            if (given_again(page, held_serial_, sequence_of(page))) {
                released_.pop_back();
                continue;
            }
            released_pages_.push_back(page);
            take_own(released_pages_.back());
            event e;
            e.what = kind::link_page;
            e.place = place_;
            e.serial = held_serial_;
            e.at = held_at_[i];
            e.page = &released_pages_.back();
            push(e);
        }
        held_.clear();
        held_at_.clear();
    }

    // Counts a page of the link that came while a run waits; past the bound, the run was stray, and its
    // table is given back.
    void wait_in_run() {
        if (++run_waited_ <= late_pages) return;
        in_run_ = false;
        stop_waiting();
        give_back(run_);
    }

    void stop_waiting() {
        run_waits_ = false;
        run_after_end_ = false;
        run_waited_ = 0;
    }

    void skip_repeat() { garbage_ = 0; }

    // Whether a page of the link's stream is one it gave already: the page it has just given, or, while the
    // stream has not ended, one of its last pages before that (given again after a later page, as a copy
    // swapped out of place is), out of the numbering that the stream awaits. (Pages after the end out of
    // its numbering are a repeated end or another stream, and are told as not read.)
    bool given_again(const ogg_page& page, std::uint32_t serial, std::uint32_t sequence) const {
        return repeats_last_page(page, serial, sequence) ||
               (!eos_ && sequence != next_sequence_ && copies_recent_page(page, sequence));
    }

    // Whether a page is the one the link's stream has just given, again, with no other page of its serial
    // number between them.
    bool repeats_last_page(const ogg_page& page, std::uint32_t serial, std::uint32_t sequence) const {
        const auto header = static_cast<std::size_t>(page.header_len);
        const auto body = static_cast<std::size_t>(page.body_len);
        return has_last_page_ && (state_ == link_state::wanted || state_ == link_state::other) && serial == serial_ &&
               static_cast<std::uint32_t>(sequence + 1) == next_sequence_ && last_page_.size() == header + body &&
               std::memcmp(last_page_.data(), page.header, header) == 0 &&
               std::memcmp(last_page_.data() + header, page.body, body) == 0;
    }

    // The serial number of the stream of the wanted codec whose first page came first in the link's run.
    std::uint32_t first_wanted() const {
        std::uint32_t serial = 0;
        std::uint64_t order = std::numeric_limits<std::uint64_t>::max();
        for (const auto& stream : link_streams_) {
            if (stream.second.at >= 0 && stream.second.order < order) {
                order = stream.second.order;
                serial = stream.first;
            }
        }
        return serial;
    }

    // Keeps, of the streams of the link just begun, those of the part of the run that began it, and counts
    // those of the wanted codec. The streams of the part right after it become a run that waits for the link
    // to end; those of the other parts are dropped. (Each stream is carried over once at most, so that the
    // parts of a run cost what they hold.)
    void keep_part(std::uint32_t part) {
        run_wanted_ = 0;
        run_parts_ = 0;
        for (auto stream = link_streams_.begin(); stream != link_streams_.end();) {
            if (stream->second.part != part) {
                if (stream->second.part == part + 1) {
                    run_stream later = stream->second;
                    later.part = 0;
                    run_[stream->first] = later;
                }
                stream = link_streams_.erase(stream);
                continue;
            }
            if (stream->second.at >= 0) ++run_wanted_;
            ++stream;
        }
        if (!run_.empty()) {
            in_run_ = true;
            run_waits_ = true;
            run_after_end_ = true;
            run_garbage_ = false;
        }
    }

    // Whether a part of the run holds a stream of the wanted codec.
    bool part_wanted(std::uint32_t part) const {
        return std::any_of(run_.begin(), run_.end(),
                           [part](const auto& stream) { return stream.second.part == part && stream.second.at >= 0; });
    }

    // Whether a link is open: begun by a stream, and its end-of-stream page not yet come.
    bool link_open() const { return (state_ == link_state::wanted || state_ == link_state::other) && !eos_; }

    // What tells a page from another of its stream: its sequence number, the checksum in its header (over
    // the whole page) and its size.
    struct page_mark {
        std::uint32_t sequence = 0;
        std::uint32_t checksum = 0;
        long size = -1;
    };
    static page_mark mark_of(const ogg_page& page, std::uint32_t sequence) {
        std::uint32_t checksum = 0;
        for (int i = 0; i < 4; ++i) checksum |= static_cast<std::uint32_t>(page.header[22 + i]) << (8 * i);
        return {sequence, checksum, page.header_len + page.body_len};
    }

    // Whether a page is one of the last `late_pages` pages that the link's stream gave, again. A page of
    // granule position 0 (a page of headers) is not told as a copy: two streams of one encoder's settings
    // may give such pages byte for byte alike.
    bool copies_recent_page(const ogg_page& page, std::uint32_t sequence) const {
        if (ogg_page_granulepos(&page) == 0) return false;
        const page_mark mark = mark_of(page, sequence);
        for (std::size_t i = 0; i < recent_count_; ++i) {
            const page_mark& r = recent_[i];
            if (r.sequence == mark.sequence && r.checksum == mark.checksum && r.size == mark.size) return true;
        }
        return false;
    }

    void take_own(ogg_page& page) {
        if (before_left_ > 0) --before_left_;
        if (ogg_page_version(&page) != 0) return;
        recent_[recent_next_] = mark_of(page, sequence_of(page));
        recent_next_ = (recent_next_ + 1) % recent_.size();
        recent_count_ = std::min(recent_count_ + 1, recent_.size());
        eos_ = ogg_page_eos(&page) != 0;
        next_sequence_ = sequence_of(page) + 1;
        last_page_.assign(page.header, page.header + page.header_len);
        last_page_.insert(last_page_.end(), page.body, page.body + page.body_len);
        has_last_page_ = true;
    }

    void finish() {
        if (state_ == link_state::choosing) release_held();
        const bool open = link_open();
        if (in_run_ && !run_waits_ && !open) {
            // A run of first pages at the end, that no page of theirs follows: a link cut after them (after
            // its parts before the last, links lost).
            if (run_parts_ > 0) end_link(false);
            lose_parts(run_parts_);
            end_link(true);
            ++place_;
            in_run_ = false;
            push({kind::cut, place_});
        } else {
            end_link(true);
            if (cut_short_) {
                // A page cut short that begins a link, or follows a link that ended, is the next link's.
                if (cut_first_page_ || !open) ++place_;
                push({kind::cut, std::max(place_, 0L)});
                place_ = std::max(place_, 0L);
            }
        }
        flush_unread();
        give_back(run_);
        give_back(link_streams_);
    }

    reader read_;
    classifier wanted_;
    ogg_sync_state sync_;
    std::deque<event> events_;
    // The last page read, which the events of it point to.
    ogg_page page_{};
    bool done_ = false;
    // The byte where the next page starts; the bytes that are no page since the last page, and where
    // they start; whether the data ends inside a page, and whether that page is a first page.
    std::streamoff page_at_ = 0;
    std::streamoff garbage_ = 0;
    std::streamoff garbage_at_ = 0;
    bool cut_short_ = false;
    bool cut_first_page_ = false;
    // The last run of first pages; whether the reading is inside it (no other page came since its first
    // pages), how many of its streams are of the wanted codec, and whether bytes that are no page followed
    // its last part.
    run_table run_;
    bool in_run_ = false;
    std::size_t run_wanted_ = 0;
    bool run_garbage_ = false;
    // The parts of the run after its first (runs of first pages, each after bytes that are no page that
    // followed the part before it).
    std::uint32_t run_parts_ = 0;
    // The first pages of the run so far, and the pages of the open link that came after it while it waits
    // for a page of its own streams (at most `late_pages`).
    std::uint64_t run_pages_ = 0;
    bool run_waits_ = false;
    bool run_after_end_ = false;
    std::uint32_t run_waited_ = 0;
    static constexpr std::uint32_t late_pages = 16;
    // The current link: its place (-1 before the first), state, the streams of the run that began it, its
    // serial number and first page, whether its end-of-stream page came, the sequence number its next page
    // should carry, and whether bytes that are no page came while it was open.
    long place_ = -1;
    link_state state_ = link_state::none;
    run_table link_streams_;
    std::uint32_t serial_ = 0;
    run_stream first_page_{-1, 0, 0, 0, 0};
    bool eos_ = false;
    std::uint32_t next_sequence_ = 1;
    bool link_garbage_ = false;
    // The link before: how many more pages of the link may still be its late pages, its serial number,
    // and the sequence number of the page it awaited.
    std::uint32_t before_left_ = 0;
    std::uint32_t before_serial_ = 0;
    std::uint32_t before_next_ = 0;
    // The marks of the last pages that the link's stream gave (at most `late_pages`, in a ring), against
    // which a copy of one of them is known.
    std::array<page_mark, late_pages> recent_{};
    std::size_t recent_count_ = 0;
    std::size_t recent_next_ = 0;
    // The last page that the link's stream gave (its bytes), against which a page given twice is known.
    std::vector<unsigned char> last_page_;
    bool has_last_page_ = false;
    // While the link waits for its stream of the wanted codec: that stream's serial number.
    std::uint32_t chosen_ = 0;
    // While choosing: the later stream whose pages are held, and its pages with where each starts; and
    // the pages handed out from there, which stay until their events were taken.
    std::uint32_t held_serial_ = 0;
    std::vector<std::vector<unsigned char>> held_;
    std::vector<std::streamoff> held_at_;
    std::deque<std::vector<unsigned char>> released_;
    std::deque<ogg_page> released_pages_;
    // Bytes not read, not yet told: how many, where they start, and the link they follow.
    std::streamoff unread_bytes_ = 0;
    std::streamoff unread_at_ = 0;
    long unread_place_ = -1;
};

}  // namespace detail
