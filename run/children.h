// The children this process started, known by id, and the reaping of the others.
#pragma once

#include <mutex>
#include <optional>

#include "run/process_tree.h"

namespace frelvo::run {

// Held across every spawn and the AddChild that follows it, and by every
// reap: a child is known from the moment it exists, so the reaper of
// unknown children never takes the end that its owner waits for.
std::unique_lock<std::mutex> LockChildren();

// Under LockChildren, right after the spawn that made pid: its owner
// waits for it by id and reaps it (ReapChild, ReapChildIfEnded).
void AddChild(int pid);

// Reaps pid, a known child that has ended (its end awaited with WNOWAIT),
// and forgets it: its wait status, or nullopt with errno set when waitpid
// fails.
std::optional<int> ReapChild(int pid);

// Waits for pid, a known child, to end, then reaps and forgets it: its
// wait status, or nullopt with errno set.
std::optional<int> AwaitChild(int pid);

// Reaps pid if it has ended, without blocking, and forgets it then. True
// when it is gone (reaped now or no child of ours any more), false while it
// runs.
bool ReapChildIfEnded(int pid);

// From now on processes orphaned below this one become its children, not
// init's: what a program or a build leaves running stays within reach.
// False when the kernel refuses.
bool AdoptOrphans();

// Reaps every child that has ended and that nobody waits for (an adopted
// orphan), by its own id, so that none stays a zombie. Never waits.
void ReapOrphans();

// Every child that this process did not start itself (an adopted orphan)
// and still runs, with each process below it.
HeldProcesses HoldOrphans();

}  // namespace frelvo::run
