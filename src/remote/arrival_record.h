// arrival_record.h — what of one range transfer has arrived, and which of its
// requests the host is still answering.
//
// Offsets are from the start of the read. The bytes not yet here are a short
// list of holes, each owned by the request that should still bring it; the
// requests are kept in the order they were sent, which is the order the host
// answers them in. So a chunk shows at once what went missing before it:
// what its own request skipped, and whatever an earlier request had still to
// bring, since the host has moved on from that one.
#pragma once

#include <cstdint>

constexpr int ARRIVAL_HOLES_MAX = 32;
constexpr int ARRIVAL_ASKS_MAX = 40;

struct arrival_span {
    uint32_t start;
    uint32_t length;
};

struct arrival_hole {
    uint32_t start;
    uint32_t end;
    uint32_t owner;  // the sequence number of the request that should bring it
};

struct arrival_ask {
    uint32_t start;
    uint32_t end;
    uint32_t cursor;  // the end of the last chunk of its answer seen
    uint32_t seq;
};

struct arrival_record {
    uint32_t length = 0;     // of the whole read
    uint32_t requested = 0;  // bytes [0, requested) have been asked for
    uint32_t received = 0;   // bytes that have arrived, each counted once
    uint32_t next_seq = 0;
    int hole_count = 0;
    arrival_hole holes[ARRIVAL_HOLES_MAX];  // ascending, disjoint
    int ask_count = 0;
    arrival_ask asks[ARRIVAL_ASKS_MAX];     // oldest first
};

void arrival_begin(arrival_record& r, uint32_t length);

// A new request for up to length bytes not yet asked for; its span (empty
// when nothing is left, or while the hole list is full).
arrival_span arrival_claim(arrival_record& r, uint32_t length);

// A chunk of length bytes at start: copies its bytes that were missing into
// dest (the read's buffer) and returns how many those were. *inside tells
// whether the chunk lies within what was asked for; a chunk that does not is
// dropped whole.
uint32_t arrival_accept(arrival_record& r, uint32_t start, const uint8_t* data, uint32_t length, uint8_t* dest,
                        bool* inside);

// The holes that no request will bring any more, each asked for again as a
// request of its own; returns how many spans went into out (smallest offset
// first, at most ARRIVAL_HOLES_MAX).
int arrival_reask_lost(arrival_record& r, arrival_span* out);

// Every hole asked for again: the host answers none of the earlier requests
// any more (a silent period).
int arrival_reask_all(arrival_record& r, arrival_span* out);

// The holes the oldest request should still bring, asked for again: a chunk
// of its answer arrived damaged.
int arrival_reask_oldest(arrival_record& r, arrival_span* out);

// Requests that should still bring bytes that are missing.
int arrival_in_flight(const arrival_record& r);

// Whether a chunk at start begins the answer to a request (its first chunk
// there); *seq names that request.
bool arrival_starts_answer(const arrival_record& r, uint32_t start, uint32_t* seq);

// The oldest request the host has not finished answering, or null.
const arrival_ask* arrival_oldest(const arrival_record& r);

// The bytes from the start that have all arrived.
uint32_t arrival_prefix(const arrival_record& r);

// True while bytes that were asked for have not arrived.
inline bool arrival_missing(const arrival_record& r) { return r.hole_count > 0; }
