// peer_faults.cpp — the fault draws, in a fixed order so that a seed always gives the same damage.

#include "host/peer_faults.h"

#include "kalvo_wire.h"

namespace {

constexpr size_t PAYLOAD_AT = 4;   // after sync, type and length
constexpr size_t OFFSET_BYTES = 4;  // the file offset ahead of the data

void flip(std::mt19937_64& rng, uint8_t* frame, size_t at)
{
    frame[at] ^= uint8_t(1 + rng() % 255);
}

}  // namespace

fault_outcome apply_faults(const peer_faults& faults, std::mt19937_64& rng, uint8_t* frame, size_t size)
{
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    if (faults.drop > 0 && chance(rng) < faults.drop)
        return FAULT_DROPPED;
    const size_t payload = size - KALVO_FRAME_OVERHEAD;
    const size_t data = payload - OFFSET_BYTES;
    if (faults.corrupt > 0 && chance(rng) < faults.corrupt) {
        flip(rng, frame, PAYLOAD_AT + rng() % payload);
        return FAULT_CORRUPT;
    }
    if (data > 0 && faults.corrupt_valid > 0 && chance(rng) < faults.corrupt_valid) {
        flip(rng, frame, PAYLOAD_AT + OFFSET_BYTES + rng() % data);
        const uint16_t sum = kalvo_checksum(frame + 1, payload + 3);
        frame[size - 2] = uint8_t(sum);
        frame[size - 1] = uint8_t(sum >> 8);
        return FAULT_CORRUPT_VALID;
    }
    return FAULT_NONE;
}

const char* fault_name(fault_outcome outcome)
{
    switch (outcome) {
    case FAULT_NONE: return "";
    case FAULT_DROPPED: return "dropped";
    case FAULT_CORRUPT: return "corrupt";
    case FAULT_CORRUPT_VALID: return "corrupt-valid";
    }
    return "";
}
