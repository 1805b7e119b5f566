/*
 * Implements the Windows path grammar and the name checks built on it. parse_windows_path splits a
 * text into a prefix, a root flag, a leading dot and the remaining names. components() flattens
 * that result for is_within_directory, which compares two texts after stripping verbatim prefixes.
 * check_zip_entry_name, and stays_inside_package on top of it, judge entry names from that parse.
 * sanitize_path_component and shard_file_name turn outside names into one local file name each.
 */
#include "utils/contained_names.h"

#include "core/text_rules.h"

namespace velto {

namespace fs = std::filesystem;

namespace {

// Used when a shard name has no usable last component, such as "", ".." or "C:".
constexpr char kFallbackShardFileName[] = "shard.zip";

// C0 controls, DEL and the C1 controls 0x80–0x9F count as forbidden, as do the nine characters
// Windows refuses in a file name.
bool is_forbidden_in_file_name(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case U'"':
    case U'*':
    case U'/':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'\\':
    case U'|': return true;
    default: return false;
  }
}

// The stem is upper-cased first, so "aux" and "Com7" match; a port name must be exactly four
// characters, so "COM0" matches but "COM10" does not.
bool is_reserved_device_name(std::string_view stem) {
  std::string upper = ascii_upper(stem);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") {
    return true;
  }
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '0' &&
         upper[3] <= '9';
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The next component of `text` from `pos`, up to (not including) the next
// separator; `pos` is left on that separator or at the end.
std::string_view next_component(std::string_view text, std::size_t& pos, bool backslash_only) {
  std::size_t start = pos;
  while (pos < text.size() && !(backslash_only ? text[pos] == '\\' : is_separator(text[pos]))) {
    ++pos;
  }
  return text.substr(start, pos - start);
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// "C:" and what follows it: a drive, wherever the text stands.
bool starts_with_drive(std::string_view text) { return text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':'; }

// A size mismatch ends the comparison at once; otherwise bytes are compared one by one after ASCII
// lower-casing.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_to_lower(a[i]) != ascii_to_lower(b[i])) return false;
  }
  return true;
}

}  // namespace

WindowsPath parse_windows_path(std::string_view text) {
  using Prefix = WindowsPath::Prefix;
  WindowsPath out;
  std::size_t pos = 0;
  bool backslash_only = false;
  // Two leading separators, of either kind, open a verbatim, device or share prefix; a single one
  // is just a root.
  if (text.size() >= 2 && is_separator(text[0]) && is_separator(text[1])) {
    if (text.starts_with("\\\\?\\")) {
      // Verbatim paths are handed to the system as they are: only "\"
      // separates in them.
      backslash_only = true;
      pos = 4;
      // "\\?\UNC\srv\share" takes server and share into the prefix; any other verbatim form takes
      // one component, so "\\?\C:\x" has the prefix "\\?\C:".
      if (text.substr(pos).starts_with("UNC\\")) {
        pos += 4;
        next_component(text, pos, true);
        if (pos < text.size()) {
          ++pos;
          next_component(text, pos, true);
        }
      } else {
        next_component(text, pos, true);
      }
      out.prefix_kind = Prefix::kVerbatim;
    } else if (text.size() >= 4 && text[2] == '.' && is_separator(text[3])) {
      pos = 4;
      next_component(text, pos, false);
      out.prefix_kind = Prefix::kDevice;
    } else {
      std::size_t probe = 2;
      std::string_view server = next_component(text, probe, false);
      std::string_view share;
      if (probe < text.size()) {
        ++probe;
        share = next_component(text, probe, false);
      }
      // A share needs both parts. "\\srv" keeps pos at 0, so it reads as a root followed by the
      // single name "srv".
      if (!server.empty() && !share.empty()) {
        out.prefix_kind = Prefix::kUnc;
        pos = probe;
      }
    }
  } else if (starts_with_drive(text)) {
    out.prefix_kind = Prefix::kDisk;
    pos = 2;
  }
  out.prefix = std::string(text.substr(0, pos));
  if (pos < text.size() && (backslash_only ? text[pos] == '\\' : is_separator(text[pos]))) {
    out.has_root = true;
    ++pos;
  }
  bool first = true;
  // The loop runs once even on empty text and stops only after the last component. A "." is kept
  // only at the start of a rootless path with no prefix or a drive prefix: "./a" sets leading_dot
  // with names {"a"}, while "a/./b" gives {"a","b"}.
  while (pos <= text.size()) {
    std::string_view name = next_component(text, pos, backslash_only);
    if (name == "." && first && !out.has_root &&
        (out.prefix_kind == Prefix::kNone || out.prefix_kind == Prefix::kDisk)) {
      out.leading_dot = true;
    } else if (!name.empty() && name != ".") {
      out.names.emplace_back(name);
    }
    first = false;
    if (pos >= text.size()) break;
    ++pos;
  }
  return out;
}

// A share or device prefix implies a root, so "\\srv\share" and "\\srv\share\" both yield
// {"\\srv\share", "\"}.
std::vector<std::string> WindowsPath::components() const {
  std::vector<std::string> out;
  if (prefix_kind != Prefix::kNone) out.push_back(prefix);
  bool implied_root = prefix_kind == Prefix::kUnc || prefix_kind == Prefix::kDevice;
  if (has_root || implied_root) out.emplace_back("\\");
  if (leading_dot) out.emplace_back(".");
  out.insert(out.end(), names.begin(), names.end());
  return out;
}

// Eight characters skip "\\?\UNC\" and leave the server name, which then gets "\\" put in front;
// four characters skip "\\?\" alone.
fs::path strip_verbatim_prefix(const fs::path& path) {
  std::string_view text = path.native();
  if (text.starts_with("\\\\?\\UNC\\")) {
    return fs::path("\\\\" + std::string(text.substr(8)));
  }
  if (text.starts_with("\\\\?\\")) return fs::path(std::string(text.substr(4)));
  return path;
}

// Each component of `base` must match the component of `path` at the same place, ignoring ASCII
// case: "C:\Data\x" lies within "c:\data". A base with more components never contains the path.
bool is_within_directory(const fs::path& path, const fs::path& base) {
  std::vector<std::string> inner = parse_windows_path(strip_verbatim_prefix(path).native()).components();
  std::vector<std::string> outer = parse_windows_path(strip_verbatim_prefix(base).native()).components();
  if (inner.size() < outer.size()) return false;
  for (std::size_t i = 0; i < outer.size(); ++i) {
    if (!equal_ignoring_ascii_case(inner[i], outer[i])) return false;
  }
  return true;
}

// The checks run in this order: a NUL byte, then an absolute form, then any other prefix or root.
// "/etc/x" has a root and "C:x" a bare drive, so both give kEscapes, not kAbsolute.
ZipNameCheck check_zip_entry_name(std::string_view name) {
  // The system would cut the name at a NUL and write somewhere else.
  if (name.find('\0') != std::string_view::npos) {
    return {ZipNameVerdict::kEscapes, {}};
  }
  WindowsPath parsed = parse_windows_path(name);
  if (parsed.is_absolute()) return {ZipNameVerdict::kAbsolute, {}};
  if (parsed.prefix_kind != WindowsPath::Prefix::kNone || parsed.has_root) {
    return {ZipNameVerdict::kEscapes, {}};
  }
  for (const std::string& component : parsed.names) {
    // ".." escapes wherever it appears, even in "a/../b".
    if (component == "..") return {ZipNameVerdict::kEscapes, {}};
    // Joining "C:b" replaces the whole path on Windows ("a/C:b" lands on
    // drive C), so a drive-like component escapes wherever it stands.
    if (starts_with_drive(component)) return {ZipNameVerdict::kEscapes, {}};
  }
  // Empty names and "." were already dropped by the parse, so "./a//b" gives {"a","b"}.
  return {ZipNameVerdict::kInside, std::move(parsed.names)};
}

bool stays_inside_package(std::string_view name) {
  return check_zip_entry_name(name).verdict == ZipNameVerdict::kInside;
}

std::string sanitize_path_component(std::string_view name) {
  std::string replaced;
  replaced.reserve(name.size());
  for (Utf8Char c : utf8_chars(name)) {
    if (is_forbidden_in_file_name(c.code_point)) {
      replaced += '_';
    } else if (!c.valid) {
      append_utf8(replaced, kReplacementCharacter);
    } else {
      replaced += name.substr(c.offset, c.length);
    }
  }
  // Trimming happens after replacement, so "..\x" becomes ".._x" and then "_x".
  std::string_view trimmed(replaced);
  while (!trimmed.empty() && (trimmed.front() == '.' || trimmed.front() == ' ')) trimmed.remove_prefix(1);
  while (!trimmed.empty() && (trimmed.back() == '.' || trimmed.back() == ' ')) trimmed.remove_suffix(1);
  // The stem runs up to the first dot, so "aux.txt" becomes "_aux.txt". An empty result is never a
  // reserved name, so "..." falls through to "download".
  std::string_view stem = trimmed.substr(0, trimmed.find('.'));
  if (is_reserved_device_name(stem)) return "_" + std::string(trimmed);
  if (trimmed.empty()) return "download";
  return std::string(trimmed);
}

// "a/b.zip" gives "b.zip" and "dir/" gives "dir".
std::string shard_file_name(std::string_view shard_name) {
  WindowsPath path = parse_windows_path(shard_name);
  if (path.names.empty() || path.names.back() == "..") {
    return kFallbackShardFileName;
  }
  return path.names.back();
}

}  // namespace velto
