#pragma once

namespace program {

// Set once, the first time a relay client has connected to the server; never cleared.
void SetConnectionEstablished();
bool IsConnectionEstablished();

}  // namespace program
