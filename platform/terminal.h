// The terminal's settings as the tool found them, put back when it ends.
#pragma once

namespace frelvo::platform {

// Notes the settings of the terminal on standard output, if it is one. Call
// once, before any program runs on it.
void SaveTerminal();

// Puts back the settings SaveTerminal noted, if a program (a server in raw
// mode, say) changed them; nothing when there were none. From any thread,
// on the way out.
void RestoreTerminal();

}  // namespace frelvo::platform
