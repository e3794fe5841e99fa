// hunk_decoder.h — the decoder thread, which decompresses hunks into the hunk
// cache: the demanded hunk first, then the prefetch.
#pragma once

struct disc_state;

// The thread's body, on the disc state it fills; never returns.
void decoder_thread(disc_state& d);
