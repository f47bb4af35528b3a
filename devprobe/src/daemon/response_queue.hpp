#pragma once
// The answers waiting to be written: encoded lines in a FIFO queue in front of the one writer task,
// bounded in lines and in bytes (the daemon's: 100 lines, 1 MiB), reservations included. A producer that
// finds no room waits for it, but never past the moment the output counts as stalled: answers wait and no
// byte of the output has been taken for the drain limit. Progress is bytes, not lines: the writer reports
// each part of a line that goes out, so a client that takes bytes, however slowly, is never stalled, also
// while one long line takes longer than the drain limit to pass. While stalled, nothing waits: every
// answer offered is dropped and counted, until output is taken again. Every answer offered (or reserved)
// is written or counted as dropped, exactly once.
//
// Pinned by DaemonResponseQueue.OrderRoomAndClose (order, room in lines and bytes, a longer line alone,
// the close), DaemonResponseQueue.RoomReachesEveryProducerItFits,
// DaemonResponseQueue.StallDropsAndCountsUntilALineIsTaken (the stall and the exact count),
// DaemonResponseQueue.BytesTakenOfALongLineKeepTheOutputReading,
// DaemonResponseQueue.IdleAfterABurst (the writer told once, after a burst and an idle while, that its
// memory may go back), DaemonResponseQueue.AReservationHoldsRoomAndItsAnswerNeverWaits.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

namespace devprobe::daemon {

class ResponseQueue {
public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        std::size_t lines = 100;                      // at most this many lines wait
        std::size_t bytes = 1u << 20;                 // and at most this many bytes (a longer line waits alone)
        std::chrono::milliseconds drain_limit{5000};  // no byte taken this long while answers wait: stalled
        // Lines passed through since the last release after which an idle writer hands memory back.
        std::size_t release_after = 256u << 10;
        std::chrono::milliseconds release_idle{500};  // how long the writer idles before that
    };
    explicit ResponseQueue(Options o);

    enum class Push { Queued, Dropped };
    // Queues `line`, waiting for room at most until the output would count as stalled. Dropped (and
    // counted): stalled, closed, or still no room then.
    Push push(std::string line);
    // Waits until a line could be queued, at most until the output would count as stalled; false when
    // it is stalled or closed (then nothing is counted: the caller drops or answers as it sees fit).
    bool wait_room();
    // Counts an answer that is not offered at all (a request not started while the output is stalled).
    void drop();

    // The room of one answer, taken before the work that makes it starts: it counts toward the bound as a
    // line of the `bytes` reserved, so that queuing the answer never waits. Move-only; one that goes
    // unused counts its answer as dropped.
    class Reservation {
    public:
        Reservation() = default;
        Reservation(Reservation&& o) noexcept : q_(std::exchange(o.q_, nullptr)), bytes_(o.bytes_) {}
        Reservation& operator=(Reservation&& o) noexcept;
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;
        ~Reservation();
        explicit operator bool() const { return q_ != nullptr; }
        // Queues the answer in the room taken, without waiting, also when it is longer than reserved (the
        // bytes beyond wait with the others). Dropped (and counted) when the output is stalled or closed
        // by then. The room is given back either way; a second call drops the line uncounted.
        Push push(std::string line);

    private:
        friend class ResponseQueue;
        Reservation(ResponseQueue* q, std::size_t bytes) : q_(q), bytes_(bytes) {}
        ResponseQueue* q_ = nullptr;
        std::size_t bytes_ = 0;
    };
    // Waits, as wait_room does, until a line of `bytes` fits beside the lines queued and the rooms taken,
    // and takes its room; an empty reservation when the output is stalled or closed (nothing is counted
    // then). A reservation larger than the byte bound is taken once nothing else waits or is reserved.
    Reservation reserve(std::size_t bytes);
    // Whether the output counts as stalled now.
    bool stalled();

    enum class Take { Line, Idle, End };
    // The writer task: the next line to write (Line; the writer then calls done_writing), Idle once when
    // a burst is over and the memory it took may be handed back, End once closed and empty.
    Take pop(std::string& line);
    // The line taken is done with: written, failed (reported by the writer), or, with `dropped`, refused
    // by the closed output (then it counts as dropped). Its end is progress too.
    void done_writing(bool dropped = false);
    // Bytes of the output were taken (a part of a line, or of an event line, went out): the client reads.
    void progress() noexcept;

    // Waits until every queued line is written or the output counts as stalled (for a client that reads,
    // however slowly, as long as it reads); true when written.
    bool wait_drained();
    // No answer is queued after this; the writer still takes what is queued.
    void close();
    // Closes the queue and drops what is still queued. Returns how many answers were dropped in all:
    // refused, not started, queued, and the line being written if it is not done yet. Nothing is
    // counted after this.
    std::size_t abandon();

private:
    bool busy() const { return writing_ || !q_.empty(); }
    bool stalled_locked(Clock::time_point t) const { return busy() && t - since_ >= o_.drain_limit; }
    bool fits(std::size_t size) const;
    // Waits once for room to change: while lines wait, until the stall's moment at the latest; while only
    // reservations hold the room, until one is given back (woken), at most the drain limit.
    void wait_change_locked(std::unique_lock<std::mutex>& lk);
    // Gives back a reservation's room; queues `line` in it when given.
    Push settle(std::size_t bytes, std::string* line);

    Options o_;
    std::mutex mu_;
    std::condition_variable ready_;  // the writer task: a line queued, or closed
    std::condition_variable room_;   // producers and wait_drained: room made, progress, or closed
    std::deque<std::string> q_;
    std::size_t bytes_ = 0;      // of the lines in q_
    bool writing_ = false;       // the writer holds a line taken and not yet done
    Clock::time_point since_{};  // when bytes were last taken, or the output became busy
    bool closed_ = false;
    bool abandoned_ = false;
    std::size_t waiting_ = 0;         // producers waiting for room
    std::size_t reserved_ = 0;        // reservations taken and not yet settled
    std::size_t reserved_bytes_ = 0;  // their bytes
    std::size_t dropped_ = 0;
    std::size_t passed_ = 0;  // bytes taken by the writer since the last release
};

}  // namespace devprobe::daemon
