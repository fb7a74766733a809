#pragma once

#include <sys/resource.h>

#include <string>

// What the plain benchmark programs read about a process, and the descriptor limit they need.
namespace benchsupport {

// CPU seconds, user and system, of RUSAGE_SELF (the process) or RUSAGE_THREAD (the caller).
double CpuSeconds(int who);
// CPU seconds, user and system, of this process's threads named `name`.
double NamedThreadsCpuSeconds(const std::string& name);

// Resident memory in KiB of the process `pid` ("self" for this one); 0 once it has gone.
long ResidentKiB(const std::string& pid = "self");
// Its open descriptors and its threads; 0 once it has gone.
int OpenDescriptors(const std::string& pid);
int Threads(const std::string& pid);

// Raises both descriptor limits to `wanted` (root may raise the hard one), or the soft limit to
// the hard one when that fails; returns the soft limit in force. Children inherit it.
rlim_t RaiseDescriptorLimit(rlim_t wanted);

}  // namespace benchsupport
