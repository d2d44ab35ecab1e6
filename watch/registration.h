// Registration: the project's directories found and watched, the walk on a
// thread of its own so that listing directories and adding their watches overlap.
#pragma once

#include <string>
#include <vector>

#include "tree/tree.h"
#include "watch/source/event.h"

namespace frelvo::watch {

// Watches each of first, then every directory below projectDir (those named
// in excludeDirs and all below them left out) as the walk finds it, in the
// walk's order. Returns the fatal line to end the tool with, or "" when all
// is watched. A failed walk ("tree dirs failed: ...") is reported rather than
// a failed watch, as when the whole walk came first; a failed watch ("add
// watch dir: DIR failed: ...") ends the registration at once.
// With prune set, the walk also leaves out what it takes out (tree::Prune),
// and lists ahead while each answer comes.
std::string Register(WatchControl& watches, const std::vector<std::string>& first,
                     const std::string& projectDir, const std::vector<std::string>& excludeDirs,
                     const tree::Prune& prune = {});

}  // namespace frelvo::watch
