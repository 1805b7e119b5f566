// Files, folders and ZIP archives for the tests of the storage code.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velto {

// A fresh folder under the system's temporary folder, removed with
// everything in it when dropped.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "velto-zip") {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX"));
    char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Every file below `root` with its content, keyed by the path relative to
// root; folders appear with a trailing "/", links as "<symlink>".
inline std::map<std::string, std::string> tree_of(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    std::string rel = std::filesystem::relative(entry.path(), root).string();
    if (entry.is_symlink()) {
      out[rel] = "<symlink>";
    } else if (entry.is_directory()) {
      out[rel + "/"] = "";
    } else {
      out[rel] = read_file(entry.path());
    }
  }
  return out;
}

// Writes a deflated ZIP archive with Python's zipfile, entries in the order
// given (a name ending in "/" is a folder entry), and returns its bytes.
// Names are kept exactly as given, "../x" included.
inline std::string make_python_zip(
    const std::filesystem::path& archive,
    const std::vector<std::pair<std::string, std::string>>& entries) {
  static constexpr char kScript[] =
      "import sys, zipfile\n"
      "with open(sys.argv[2]) as spec, \\\n"
      "        zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    for line in spec:\n"
      "        name, data = line.split(' ')\n"
      "        info = zipfile.ZipInfo(bytes.fromhex(name).decode('utf-8'))\n"
      "        info.compress_type = zipfile.ZIP_DEFLATED\n"
      "        z.writestr(info, bytes.fromhex(data))\n";
  auto hex = [](const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
    return out;
  };
  std::filesystem::path script = archive, spec = archive;
  script += ".make.py";
  spec += ".entries";
  write_file(script, kScript);
  // One line per entry, name and content in hex, so any bytes pass.
  std::string lines;
  for (const auto& [name, content] : entries) lines += hex(name) + ' ' + hex(content) + '\n';
  write_file(spec, lines);
  // Only our own mkdtemp paths reach the shell.
  std::string command = "/usr/bin/python3 '" + script.string() + "' '" +
                        archive.string() + "' '" + spec.string() + "'";
  int rc = std::system(command.c_str());
  std::filesystem::remove(script);
  std::filesystem::remove(spec);
  if (rc != 0) throw std::runtime_error("python3 could not write " + archive.string());
  return read_file(archive);
}

}  // namespace velto
