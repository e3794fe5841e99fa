// prefetch_pacing.cpp — the pacing rules of a prefetch, as pure functions.
//
// A prefetch asked for whole fills the host's direction of the line with one
// hunk's file data, and the host's next sector request waits behind it. Asked
// for in pieces, one just before each sector reply, each piece's data come in
// while that reply goes out, so no request waits longer than one reply lasts.
// The pieces are just big enough that the rest comes in one reply before the
// reader reaches the hunk (incompressible hunks need more than two frames a
// reply). Where the pieces gain nothing (the first hunk after an open, a hunk
// a sector waits for, a host that keeps requests queued) it goes whole.

#include "remote/prefetch_pacing.h"

#include "kalvo_wire.h"

#include <algorithm>

namespace {

uint32_t frames_bytes(uint64_t frames)
{
    return uint32_t(std::min<uint64_t>(frames * FILE_DATA_MAX, UINT32_MAX));
}

}  // namespace

bool pace_in_pieces(const pacing_snapshot& s)
{
    return s.decoding_hunk != s.demand_hunk && !s.first_since_open && s.commands_waiting < QUEUED_FOR_WHOLE;
}

uint32_t pace_first_request(bool in_pieces, uint32_t length)
{
    return in_pieces ? std::min(length, frames_bytes(PIECE_FRAMES_MIN)) : length;
}

pace_move pace_on_demand(const pacing_snapshot& s)
{
    if (!s.decoder_busy)
        return pace_move::none;
    if (s.decoding_hunk == int32_t(s.reader_frame / s.frames_per_hunk))
        return pace_move::rest;
    return pace_move::give_way;
}

pace_step pace_before_reply(const pacing_snapshot& s)
{
    uint32_t hunk = s.reader_frame / s.frames_per_hunk;
    if (!s.decoder_busy || s.decoding_hunk <= int32_t(hunk))
        return {};
    uint64_t replies_left = uint64_t(uint32_t(s.decoding_hunk) - hunk - 1) * s.frames_per_hunk +
                            (s.frames_per_hunk - s.reader_frame % s.frames_per_hunk);
    if (replies_left <= REST_AT_ONCE_REPLIES || s.commands_waiting >= QUEUED_FOR_WHOLE)
        return {pace_move::rest};
    if (s.ranges_in_flight >= PIECES_IN_FLIGHT_MAX)
        return {};
    uint64_t frames_left = (uint64_t(s.bytes_unasked) + FILE_DATA_MAX - 1) / FILE_DATA_MAX;
    uint64_t frames = std::max<uint64_t>(PIECE_FRAMES_MIN, (frames_left + replies_left - 2) / (replies_left - 1));
    return {pace_move::piece, frames_bytes(frames)};
}

pace_step pace_between_pieces(const pacing_snapshot& s)
{
    if (s.giving_way)
        return {pace_move::stop};
    if (s.line_idle_us < PIECE_IDLE_US)
        return {pace_move::wait, 0, PIECE_IDLE_US - s.line_idle_us};
    return {pace_move::rest};
}

// Its pieces already lag, and the reader gains on it; one that gives way asks
// for nothing more.
bool pace_rest_after_loss(const pacing_snapshot& s) { return s.bytes_unasked > 0 && !s.giving_way; }

// A busy decoder asks for the new hunk only when it is done with the one in
// hand, long after this reply.
bool pace_hold_reply(const pacing_snapshot& s) { return !s.decoder_busy; }
