// fake_line.h — the host end of the server's output inside a fuzz target: descriptor 1 becomes a
// pipe for the whole run, and a thread parses what the server code writes there into units
// (frames and sector replies) and hands each to the current handler.
//
// A target sets a handler, drives the server code, then calls fake_line_sync(), which returns
// once every unit written before it has been handled: the run of one input is then over on both
// sides, and the next input starts from a quiet line.
#pragma once

#include "host/peer.h"

#include <functional>

using unit_handler = std::function<void(const peer_unit& unit)>;

// Installs the pipe and the thread on the first call; later calls only replace the handler.
// From then on a normal exit skips the static destructors (the process ends with status 0).
// Any byte that forms no unit aborts the process (the server's output is out of step).
void fake_line_start(unit_handler handler);

// Writes a marker frame after everything the server code has written so far and waits until the
// thread has handled all of it. Must not be called while the server code is blocked writing.
void fake_line_sync();
