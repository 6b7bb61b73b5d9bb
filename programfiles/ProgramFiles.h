// The programs that make up this one, and which of them it may run. The
// command line starts the window, and the helper road the helper: each is a
// program of its own, found by one rule. An installed program (its executable
// is the configured installed path) runs only what sits at its configured
// installed path; any other copy (a build tree, an unpacked folder) only what
// sits beside itself; and either only when nobody else could have put it
// there or changed it (OpenSafely).
#pragma once

#include <string>

namespace programfiles {

// The running executable's path (/proc/self/exe); empty when unknown.
std::string ProgramPath();
// True when this is the installed program (the command or its window).
bool IsInstalledProgram();
// Where the companion program AName of this one is: AInstalledPath for the
// installed program, else beside this executable. Nothing says it exists.
std::string CompanionPath(const char* AName, const char* AInstalledPath);

// Whether APath names a regular, executable file that nobody but the user
// and root can have put there or changed: the file and every folder above
// it, up to the root, belong to the user or root, without a symbolic link on
// the way; neither group nor others can write the file, nor a folder unless
// its sticky bit keeps each entry to its owner (as /tmp's does); and the file
// has no second name (hard link) unless the kernel lets nobody link to
// another's file (fs.protected_hardlinks = 1). Opens it for running (O_PATH)
// and returns that descriptor, so that what was checked is what runs; -1
// with errno otherwise, the reason in VWhy (Chinese, naming the file or
// folder) and what the user can do about it in VRemedy.
int OpenSafely(const std::string& APath, std::string& VWhy, std::string* VRemedy = nullptr);

}  // namespace programfiles
