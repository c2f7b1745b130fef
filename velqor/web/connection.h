// Per-connection bookkeeping shared by the server loop and request bodies.
//
// Each connection runs on its own thread, so the state of the connection a
// handler serves is reached through a thread-local pointer. The server loop
// closes a connection whose request body was not read to its end: the unread
// bytes would otherwise be parsed as the next request.
#pragma once

namespace velqor::web::connection {

struct State {
  bool body_pending = false;  // the current request declared a body
  bool body_done = false;     // ... and it was read to its end
  bool close = false;         // close after the current reply
};

// The state of the connection served by this thread; null on other threads.
State* current();
void set_current(State* state);

// Marks the current connection (if any) to be closed after this reply.
void close_after_reply();

}  // namespace velqor::web::connection
