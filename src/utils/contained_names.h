// Names that downloaded data gives for files inside a package folder (an
// information file's "files" list, a benchmark's evaluation set). Server
// data must never decide which local file outside the package is read, so
// every such name is judged before it is joined to the folder.
#pragma once

#include <string_view>

namespace velto {

// Whether `name`, read as a path relative to a package folder, stays inside
// that folder. It is judged with the same system-independent grammar as ZIP
// entry names ("/" and "\" both separate; roots, drives, shares and ".."
// components leave), so every name accepted here is one the archive
// extraction could have written, and a name is judged alike on every system.
// A NUL byte fails too: the system would cut the name short there.
bool stays_inside_package(std::string_view name);

// The expected part of the readers' failure text for a name that does not
// stay inside: "invalid value: string \"../x\", expected {}".
inline constexpr std::string_view kExpectedPackageRelativeName = "a relative path inside the package folder";

}  // namespace velto
