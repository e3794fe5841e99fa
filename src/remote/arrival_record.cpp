// arrival_record.cpp — the holes of a range transfer and the requests that
// should fill them.
//
// Every chunk inside what was asked for is kept, also one beyond a gap, and
// only the holes are asked for again, each as its own range. A chunk is
// matched to the oldest request that has not yet passed its offset: every
// request older than that one is finished (the host answers in order), and
// the matched request has passed everything before the chunk. A hole whose
// request is finished or has passed it will not come; any other is still on
// its way and is not asked for twice. Both lists are short: a hole list that
// is full keeps a chunk that would split a hole out (it comes again with the
// hole), and the oldest request is let go when the request list is full.

#include "remote/arrival_record.h"

#include <algorithm>
#include <cstring>

namespace {

void remove_ask(arrival_record& r, int index, int count = 1)
{
    std::copy(r.asks + index + count, r.asks + r.ask_count, r.asks + index);
    r.ask_count -= count;
}

uint32_t push_ask(arrival_record& r, uint32_t start, uint32_t end)
{
    if (r.ask_count == ARRIVAL_ASKS_MAX)
        remove_ask(r, 0);
    uint32_t seq = r.next_seq++;
    r.asks[r.ask_count++] = {start, end, start, seq};
    return seq;
}

const arrival_ask* find_ask(const arrival_record& r, uint32_t seq)
{
    for (int i = 0; i < r.ask_count; ++i)
        if (r.asks[i].seq == seq)
            return &r.asks[i];
    return nullptr;
}

bool hole_lost(const arrival_record& r, const arrival_hole& h)
{
    const arrival_ask* owner = find_ask(r, h.owner);
    return !owner || owner->cursor > h.start;
}

// The request whose answer the chunk at start is part of; -1 for none.
int match_ask(const arrival_record& r, uint32_t start)
{
    for (int i = 0; i < r.ask_count; ++i) {
        const arrival_ask& a = r.asks[i];
        if (a.start <= start && start < a.end && a.cursor <= start)
            return i;
    }
    return -1;
}

void note_answer(arrival_record& r, uint32_t start, uint32_t end)
{
    int k = match_ask(r, start);
    if (k < 0)
        return;
    remove_ask(r, 0, k);  // the host has finished every older request
    r.asks[0].cursor = end;
    if (end >= r.asks[0].end)
        remove_ask(r, 0);
}

// Copies the part of [start, end) that falls in hole i and shrinks, splits
// or removes the hole; returns the bytes copied and advances i past what is
// left of the hole before the chunk.
uint32_t fill_hole(arrival_record& r, int& i, uint32_t start, uint32_t end, const uint8_t* data, uint8_t* dest)
{
    arrival_hole& h = r.holes[i];
    uint32_t from = std::max(h.start, start);
    uint32_t to = std::min(h.end, end);
    bool left = h.start < from;
    bool right = to < h.end;
    if (left && right && r.hole_count == ARRIVAL_HOLES_MAX) {
        ++i;  // no room to split: the hole stays whole
        return 0;
    }
    std::memcpy(dest + from, data + (from - start), to - from);
    if (left && right) {
        std::copy_backward(r.holes + i + 1, r.holes + r.hole_count, r.holes + r.hole_count + 1);
        ++r.hole_count;
        r.holes[i + 1] = {to, h.end, h.owner};
        h.end = from;
        i += 1;
    } else if (left) {
        h.end = from;
        ++i;
    } else if (right) {
        h.start = to;
    } else {
        std::copy(r.holes + i + 1, r.holes + r.hole_count, r.holes + i);
        --r.hole_count;
    }
    return to - from;
}

}  // namespace

void arrival_begin(arrival_record& r, uint32_t length)
{
    r = arrival_record{};
    r.length = length;
}

arrival_span arrival_claim(arrival_record& r, uint32_t length)
{
    uint32_t n = std::min(length, r.length - r.requested);
    if (n == 0 || r.hole_count == ARRIVAL_HOLES_MAX)
        return {r.requested, 0};
    uint32_t seq = push_ask(r, r.requested, r.requested + n);
    r.holes[r.hole_count++] = {r.requested, r.requested + n, seq};
    arrival_span span{r.requested, n};
    r.requested += n;
    return span;
}

uint32_t arrival_accept(arrival_record& r, uint32_t start, const uint8_t* data, uint32_t length, uint8_t* dest,
                        bool* inside)
{
    *inside = start < r.requested && length <= r.requested - start;
    if (!*inside || length == 0)
        return 0;
    uint32_t end = start + length;
    note_answer(r, start, end);
    uint32_t fresh = 0;
    for (int i = 0; i < r.hole_count && r.holes[i].start < end;) {
        if (r.holes[i].end <= start)
            ++i;
        else
            fresh += fill_hole(r, i, start, end, data, dest);
    }
    r.received += fresh;
    return fresh;
}

int arrival_reask_lost(arrival_record& r, arrival_span* out)
{
    int n = 0;
    for (int i = 0; i < r.hole_count; ++i) {
        arrival_hole& h = r.holes[i];
        if (!hole_lost(r, h))
            continue;
        h.owner = push_ask(r, h.start, h.end);
        out[n++] = {h.start, h.end - h.start};
    }
    return n;
}

int arrival_reask_all(arrival_record& r, arrival_span* out)
{
    r.ask_count = 0;
    return arrival_reask_lost(r, out);
}

int arrival_reask_oldest(arrival_record& r, arrival_span* out)
{
    if (r.ask_count == 0)
        return 0;
    uint32_t oldest = r.asks[0].seq;
    int n = 0;
    for (int i = 0; i < r.hole_count; ++i) {
        arrival_hole& h = r.holes[i];
        if (h.owner != oldest)
            continue;
        h.owner = push_ask(r, h.start, h.end);
        out[n++] = {h.start, h.end - h.start};
    }
    return n;
}

int arrival_in_flight(const arrival_record& r)
{
    int count = 0;
    for (int i = 0; i < r.ask_count; ++i)
        count += std::any_of(r.holes, r.holes + r.hole_count,
                             [&](const arrival_hole& h) { return h.owner == r.asks[i].seq; });
    return count;
}

bool arrival_starts_answer(const arrival_record& r, uint32_t start, uint32_t* seq)
{
    int k = match_ask(r, start);
    if (k < 0 || r.asks[k].cursor != r.asks[k].start)
        return false;
    *seq = r.asks[k].seq;
    return true;
}

const arrival_ask* arrival_oldest(const arrival_record& r) { return r.ask_count > 0 ? &r.asks[0] : nullptr; }

uint32_t arrival_prefix(const arrival_record& r) { return r.hole_count > 0 ? r.holes[0].start : r.requested; }
