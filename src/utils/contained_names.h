// Names that come from outside and must stay inside the folder they are
// joined to: archive entries, the files a downloaded package lists, dataset
// names and benchmark ids made into cache folders, shard names. Server data
// must never decide which local file outside its folder is written or read.
//
// Every name is read with one grammar, Windows' ("/" and "\" both separate;
// drive, share, device and verbatim prefixes count), whatever the system,
// so a name is judged alike wherever it is used, and the folders of the
// cache stay portable to every system it may be copied to.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

// ------------------------------------------------------------ the grammar

// A path text read with Windows path grammar, so that names from archives
// and paths from any system are judged the same way everywhere.
struct WindowsPath {
  enum class Prefix {
    kNone,
    kDisk,      // "C:"
    kUnc,       // "\\server\share"
    kDevice,    // "\\.\COM1"
    kVerbatim,  // "\\?\..." in any of its forms
  };
  Prefix prefix_kind = Prefix::kNone;
  std::string prefix;              // the prefix as written
  bool has_root = false;           // a separator right after the prefix (or at 0)
  bool leading_dot = false;        // relative and starting with "." + separator
  std::vector<std::string> names;  // names and ".." as written

  // Every prefix but a bare drive carries its own root.
  bool is_absolute() const { return prefix_kind == Prefix::kDisk ? has_root : prefix_kind != Prefix::kNone; }
  // The components compared by is_within_directory: the prefix, "\" for
  // a root (implied by a share or device prefix), ".", then the names.
  std::vector<std::string> components() const;
};

// "/" and "\" both separate; empty names and inner "." are dropped.
WindowsPath parse_windows_path(std::string_view text);

// ------------------------------------------------------------ paths

// "\\?\UNC\srv\x" becomes "\\srv\x" and "\\?\C:\x" becomes "C:\x"; any
// other path is returned unchanged.
std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& path);

// Whether `path` is `base` or lies below it, decided on the text of both
// with Windows path grammar ("/" and "\" separate; drive, share, device
// and verbatim prefixes), component by whole component, ASCII case
// ignored. Only the text is compared; the file system is not consulted.
bool is_within_directory(const std::filesystem::path& path, const std::filesystem::path& base);

// ------------------------------------------------------------ archive entries

// The verdict on an entry name, the same on every system, so an archive is
// judged alike wherever it is extracted.
enum class ZipNameVerdict {
  kInside,    // ordinary names only; `components` is where it goes
  kAbsolute,  // "C:\x", "\\srv\share\x", "\\.\COM1", "\\?\C:\x"
  kEscapes,   // "..", a root ("/etc/x"), a drive ("C:x"), a NUL
};
struct ZipNameCheck {
  ZipNameVerdict verdict = ZipNameVerdict::kInside;
  std::vector<std::string> components;  // "." left out; set for kInside
};
ZipNameCheck check_zip_entry_name(std::string_view name);

// ------------------------------------------------------------ package files

// Names that downloaded data gives for files inside a package folder (an
// information file's "files" list, a benchmark's evaluation set) are
// judged before they are joined to the folder.
//
// Whether `name`, read as a path relative to a package folder, stays inside
// that folder. It is judged as ZIP entry names are, so every name accepted
// here is one the archive extraction could have written. A NUL byte fails
// too: the system would cut the name short there.
bool stays_inside_package(std::string_view name);

// The expected part of the readers' failure text for a name that does not
// stay inside: "invalid value: string \"../x\", expected {}".
inline constexpr std::string_view kExpectedPackageRelativeName = "a relative path inside the package folder";

// ------------------------------------------------------------ one file name

// One folder name that is safe on every system the cache may be copied
// to: Windows' forbidden characters and control characters become "_",
// dots and blanks are trimmed from both ends, a reserved device name
// (CON, aux.txt, COM0, ...) gets a leading "_", and an empty result is
// "download". Never fails, never returns an empty text.
std::string sanitize_path_component(std::string_view name);

// The local file name of a shard: the last component of its name read with
// "/" and "\" as separators ("." and trailing separators ignored), or
// "shard.zip" when there is none (empty, "..", "C:", a bare root).
std::string shard_file_name(std::string_view shard_name);

}  // namespace velto
