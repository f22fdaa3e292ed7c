// Drive paths of the original system ("C:\Printers.txt") as paths of this
// one: drive C is the folder that DRIVE_C names, by default the user's home
// folder; any other drive X is the folder that DRIVE_X names. Below the
// drive's folder each name is matched against the folder's entries without
// regard to case, as the original's file system matched it.
#pragma once

#include <functional>
#include <string>

namespace rtl {

// Looks a variable up (null: unset); tests give their own.
using EnvironmentLookup = std::function<const char*(const char* name)>;

// The path on this system for `path`:
// - "X:\a\b" and "X:/a/b" (and "X:a\b") become the drive's folder, then
//   each name in turn: the entry of the folder reached so far whose name
//   is the same, else the first (in byte order) whose name differs only in
//   ASCII case, else the name as written (nothing of that name exists);
// - a path without a drive letter is returned as it is.
// An empty variable counts as unset. Throws rtl::Exception naming the
// variable for a drive other than C that has none.
std::string MapDrivePath(const std::string& path);
std::string MapDrivePath(const std::string& path, const EnvironmentLookup& getenv);

}  // namespace rtl
