// The event loop: takes changes one at a time and acts on each, rebuilding after writes.
#pragma once

#include <functional>
#include <string_view>

#include "platform/error.h"
#include "watch/change_rules.h"
#include "watch/own_writes.h"
#include "watch/source/event.h"

namespace frelvo::watch {

// Takes items from source until it reports kClosed. A write that rules
// count runs cycle to its end before the next item is taken; so does an
// overflow, after its "error:" line, since the dropped changes may have held
// writes. With rules.AtomicSaves(), a file moved in is such a write too. A
// created directory is watched, and so is every directory below it that the
// walk with rules.ExcludeDirs() finds (nothing below one whose own name is
// excluded); a removed or renamed one that exists as a directory again (or a
// removed one the source knows was watched) is unwatched. Each bit of an event gets its own test,
// in the order create, write, remove, rename. cycle is handed the work the
// write needs (rules.WorkFor); an overflow asks for a build. A write that own
// (when given) says the pre-build commands made is dropped without a line.
// opening, when set, runs before the first line of each change that starts
// cycle, and before an overflow's "error:" line. A counted removal is handed
// to removed when set, else to cycle.
void RunEventLoop(EventSource& source, WatchControl& watches,
                  const std::function<void(Work)>& cycle, const ChangeRules& rules = ChangeRules(),
                  OwnWrites* own = nullptr, const std::function<void()>& opening = {},
                  const std::function<void(Work)>& removed = {});

}  // namespace frelvo::watch
