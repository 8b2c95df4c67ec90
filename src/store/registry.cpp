/*
 * Emulates registry hives as text files, one "<hive name>.reg" per hive in the configuration
 * directory, each holding bracketed key sections followed by quoted name=text lines. Reads load
 * and parse the whole file into a Hive, an ordered list of key sections. Each write takes the
 * process-wide write mutex, loads the file, changes the parsed Hive and saves it back through a
 * temporary file and a rename. A key exists when it has a section or when any section lies below
 * it, so parent keys need no section of their own. Key and value names compare without regard to
 * ASCII letter case, while the file keeps the spelling first written.
 */
#include "store/registry.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "value/text.h"

namespace {

// A key that has a section in the file: its path as spelled there, without the hive name, and its
// values in file order, where an empty name stands for the default value written as @.
struct HiveKey {
  std::string path;
  std::vector<std::pair<std::string, std::string>> values;
};

// One hive file as understood: the keys that have sections, in file order.
struct Hive {
  std::vector<HiveKey> keys;
};

// Read-modify-write of a hive file must not interleave within the process.
std::mutex g_write_mutex;

// Maps each hive to its full name, which both labels the hive file and is matched by
// registry_hive_from_name without regard to case.
constexpr std::array<std::pair<RegistryHive, std::string_view>, 5> kHiveNames = {{
    {RegistryHive::ClassesRoot, "HKEY_CLASSES_ROOT"},
    {RegistryHive::CurrentUser, "HKEY_CURRENT_USER"},
    {RegistryHive::LocalMachine, "HKEY_LOCAL_MACHINE"},
    {RegistryHive::Users, "HKEY_USERS"},
    {RegistryHive::CurrentConfig, "HKEY_CURRENT_CONFIG"},
}};

// Upper-cases only ASCII letters; other bytes, including UTF-8 sequences, compare as they are.
char fold(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return fold(x) == fold(y); });
}

// True when path lies below prefix ("" is the hive, above everything).
bool is_below(std::string_view path, std::string_view prefix) {
  // Example: path A\B is below prefix a, since 3 > 1, path[1] is the separator and A matches a;
  // path AB is not, as its next byte is not a separator.
  if (prefix.empty()) return !path.empty();
  return path.size() > prefix.size() && path[prefix.size()] == '\\' &&
         same_name(path.substr(0, prefix.size()), prefix);
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// A key path: components of 1 to 255 bytes without control bytes, joined by "\".
// The empty path names the hive itself.
bool valid_key_path(std::string_view path) {
  // Each part between separators is checked, so a leading, trailing or doubled separator yields an
  // empty part and fails, as does a part longer than kRegistryKeyNameMax bytes.
  if (path.empty()) return true;
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find('\\', start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (part.empty() || part.size() > kRegistryKeyNameMax) return false;
    if (std::any_of(part.begin(), part.end(), [](char c) { return is_control(static_cast<unsigned char>(c)); }))
      return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A trailing \r is also removed, so files with CRLF line ends parse the same.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses a quoted text at the start of s, advancing s past it.
std::optional<std::string> parse_quoted(std::string_view &s) {
  // Returns nothing for an unterminated text or an unknown escape, and then leaves s untouched;
  // the only escapes are \\, \", \n, \r, \t and \x followed by exactly two hex digits.
  if (s.empty() || s.front() != '"') return std::nullopt;
  std::string out;
  std::size_t i = 1;
  while (i < s.size()) {
    char c = s[i++];
    if (c == '"') {
      s.remove_prefix(i);
      return out;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i >= s.size()) return std::nullopt;
    char e = s[i++];
    switch (e) {
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'x': {
        if (i + 2 > s.size()) return std::nullopt;
        int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
        if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;  // no NUL in a text
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

// Writes the inverse of parse_quoted: the five named escapes, other control bytes as \x with two
// lower-case hex digits (byte 0x1F becomes \x1f), and every other byte, including those at or
// above 0x80, unchanged.
std::string quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (is_control(u)) {
          out += "\\x";
          out += kHex[u >> 4];
          out += kHex[u & 15];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// One "name"="text" or @="text" line.
std::optional<std::pair<std::string, std::string>> parse_value_line(std::string_view line) {
  std::string name;
  // The caller passes a trimmed, non-empty line, so front() is defined; a name written as "" also
  // gives the empty, default name.
  if (line.front() == '@') {
    line.remove_prefix(1);
  } else {
    auto quoted = parse_quoted(line);
    if (!quoted) return std::nullopt;
    name = std::move(*quoted);
  }
  line = trim(line);
  if (line.empty() || line.front() != '=') return std::nullopt;
  line = trim(line.substr(1));
  auto text = parse_quoted(line);
  // Anything after the closing quote of the text, other than blanks, rejects the whole line.
  if (!text || !trim(line).empty()) return std::nullopt;
  return std::pair{std::move(name), std::move(*text)};
}

HiveKey *find_key(Hive &hive, std::string_view path) {
  for (auto &key : hive.keys)
    if (same_name(key.path, path)) return &key;
  return nullptr;
}

Hive parse_hive(std::string_view text) {
  Hive hive;
  HiveKey *current = nullptr;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Comment lines and value lines that fail to parse are dropped here, so the next save after a
    // write no longer contains them.
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      std::size_t close = line.rfind(']');
      std::string_view path = close == std::string_view::npos ? std::string_view{} : line.substr(1, close - 1);
      // A broken header makes the lines under it belong to no key.
      current = nullptr;
      // Examples skipped here: "[A]x", "[]" and a header whose path has an empty part.
      if (close != line.size() - 1 || path.empty() || !valid_key_path(path)) continue;
      current = find_key(hive, path);
      // A section repeated later in the file, in any letter case, merges into the first one and
      // keeps its spelling and position.
      if (!current) current = &hive.keys.emplace_back(HiveKey{std::string(path), {}});
      continue;
    }
    if (!current) continue;
    auto value = parse_value_line(line);
    if (!value) continue;
    // A repeated value name keeps its first position but takes the last text: lines "x"="1" and
    // then "X"="2" leave x with text 2.
    auto it = std::find_if(current->values.begin(), current->values.end(),
                           [&](const auto &v) { return same_name(v.first, value->first); });
    if (it != current->values.end())
      it->second = std::move(value->second);
    else
      current->values.push_back(std::move(*value));
  }
  return hive;
}

std::string format_hive(const Hive &hive, std::string_view hive_name) {
  // The output is a comment line naming the hive, then each section after a blank line; parse_hive
  // skips the comment, so a save followed by a load gives back the same keys and values.
  std::string out = "; Corvane registry: ";
  out += hive_name;
  out += '\n';
  for (const auto &key : hive.keys) {
    out += "\n[" + key.path + "]\n";
    for (const auto &[name, text] : key.values) {
      // An empty name is written as @, which parse_value_line reads back as the empty name.
      out += name.empty() ? std::string("@") : quote(name);
      out += '=';
      out += quote(text);
      out += '\n';
    }
  }
  return out;
}

// Reads the hive file. A missing file is an empty hive; nothing when the file
// exists but cannot be read.
std::optional<Hive> load_hive(const std::filesystem::path &file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file, or a missing directory on its path, means the hive has no keys yet; any
    // other open error, such as a denied permission, makes the hive unreadable.
    if (errno == ENOENT || errno == ENOTDIR) return Hive{};
    return std::nullopt;
  }
  std::string text;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // An interrupted read is retried; any other error discards what was read so far.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return parse_hive(text);
}

int error_for(int err) {
  // Permission errors and a read-only file system become REGISTRY_E_ACCESS; every other error
  // becomes REGISTRY_E_WRITE.
  return (err == EACCES || err == EPERM || err == EROFS) ? REGISTRY_E_ACCESS : REGISTRY_E_WRITE;
}

// Replaces the hive file in one step: the new text goes to a temporary file beside
// it, reaches the disk, and is then renamed over the old file.
int save_hive(const std::filesystem::path &file, const Hive &hive, std::string_view hive_name) {
  std::string text = format_hive(hive, hive_name);
  std::string tmp = file.string() + ".XXXXXX";
  // The temporary file is made in the same directory, named like HKEY_CURRENT_USER.reg plus six
  // random characters, so the rename stays on one file system and a reader sees either the whole
  // old file or the whole new one.
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return error_for(errno);
  ::fchmod(fd, kPrivateFileMode);  // whatever the old file allowed
  std::size_t done = 0;
  int result = REGISTRY_OK;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      result = error_for(errno);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (result == REGISTRY_OK && ::fsync(fd) != 0) result = error_for(errno);
  if (::close(fd) != 0 && result == REGISTRY_OK) result = error_for(errno);
  // Each step runs only while no earlier one failed, and the first error code is the one returned;
  // on any failure the temporary file is removed and the old hive file stays as it was.
  if (result == REGISTRY_OK && ::rename(tmp.c_str(), file.c_str()) != 0) result = error_for(errno);
  if (result != REGISTRY_OK) {
    ::unlink(tmp.c_str());
    return result;
  }
  // Make the rename itself durable.
  int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return REGISTRY_OK;
}

bool hive_has_key(const Hive &hive, std::string_view path) {
  // A key exists when it has its own section or when any section lies below it; the empty path,
  // the hive itself, always exists.
  if (path.empty()) return true;
  return std::any_of(hive.keys.begin(), hive.keys.end(), [&](const HiveKey &key) {
    return same_name(key.path, path) || is_below(key.path, path);
  });
}

// The key's section, made when the key exists only as the parent of others. The new
// section takes the letter case in which the file already spells the path.
HiveKey *section_for(Hive &hive, std::string_view path) {
  if (HiveKey *key = find_key(hive, path)) return key;
  for (const auto &key : hive.keys) {
    if (is_below(key.path, path)) {
      // Example: asked for SOFTWARE while the file holds Software\X, the new section is spelled
      // Software, the first path.size() bytes of that descendant.
      std::string spelled = key.path.substr(0, path.size());
      return &hive.keys.emplace_back(HiveKey{std::move(spelled), {}});
    }
  }
  // Reached only when the key does not exist; write_value checks hive_has_key first, so it never
  // receives null from here.
  return nullptr;
}

}  // namespace

std::string_view registry_hive_name(RegistryHive hive) {
  for (const auto &[h, name] : kHiveNames)
    if (h == hive) return name;
  // An unknown hive gives an empty name, and hive_file then names the file ".reg".
  return {};
}

std::optional<RegistryHive> registry_hive_from_name(std::string_view name) {
  for (const auto &[h, full] : kHiveNames)
    if (same_name(full, name)) return h;
  return std::nullopt;
}

Registry::Registry(std::filesystem::path config_dir) : dir_(std::move(config_dir)) {}

std::filesystem::path Registry::hive_file(RegistryHive hive) const {
  return dir_ / (std::string(registry_hive_name(hive)) + ".reg");
}

bool Registry::key_exists(RegistryHive hive, std::string_view key) const {
  if (!valid_key_path(key)) return false;
  // The hive itself exists without its file being read.
  if (key.empty()) return true;
  auto loaded = load_hive(hive_file(hive));
  return loaded && hive_has_key(*loaded, key);
}

std::optional<std::string> Registry::read_value(RegistryHive hive, std::string_view key,
                                                std::string_view name) const {
  if (!valid_key_path(key)) return std::nullopt;
  auto loaded = load_hive(hive_file(hive));
  if (!loaded) return std::nullopt;
  // Only a key with its own section holds values; a key that exists only as a parent yields
  // nothing, as does an unreadable file.
  const HiveKey *found = find_key(*loaded, key);
  if (!found) return std::nullopt;
  for (const auto &[n, text] : found->values)
    if (same_name(n, name)) return text;
  return std::nullopt;
}

int Registry::write_value(RegistryHive hive, std::string_view key, std::string_view name,
                          std::string_view text) {
  // A NUL cannot be stored, since quote would write it as \x00, which parse_quoted rejects on the
  // next load.
  if (!valid_key_path(key) || has_nul(name) || has_nul(text)) return REGISTRY_E_ARGUMENT;
  std::lock_guard lock(g_write_mutex);
  auto file = hive_file(hive);
  auto loaded = load_hive(file);
  if (!loaded) return REGISTRY_E_ACCESS;
  // Values of the hive itself are not part of this model; only keys hold values.
  if (key.empty() || !hive_has_key(*loaded, key)) return REGISTRY_E_NOT_FOUND;
  // Values are only written under an existing key, so create_key must have made it beforehand,
  // otherwise the result is REGISTRY_E_NOT_FOUND; section_for adds a section when the key exists
  // only as a parent.
  HiveKey *section = section_for(*loaded, key);
  auto it = std::find_if(section->values.begin(), section->values.end(),
                         [&](const auto &v) { return same_name(v.first, name); });
  if (it != section->values.end())
    it->second = std::string(text);
  else
    section->values.emplace_back(std::string(name), std::string(text));
  return save_hive(file, *loaded, registry_hive_name(hive));
}

int Registry::create_key(RegistryHive hive, std::string_view key) {
  if (!valid_key_path(key)) return REGISTRY_E_ARGUMENT;
  std::lock_guard lock(g_write_mutex);
  std::error_code ec;
  // The directory is made private only when this call created it; an existing directory is left to
  // make_private.
  if (std::filesystem::create_directories(dir_, ec)) store_make_private(dir_);
  if (ec) return error_for(ec.value());
  auto file = hive_file(hive);
  auto loaded = load_hive(file);
  if (!loaded) return REGISTRY_E_ACCESS;
  // An existing key, or one implied by a key below it, succeeds without rewriting the file.
  if (hive_has_key(*loaded, key)) return REGISTRY_OK;
  loaded->keys.push_back(HiveKey{std::string(key), {}});
  return save_hive(file, *loaded, registry_hive_name(hive));
}

std::optional<std::vector<std::string>> Registry::list_subkeys(RegistryHive hive,
                                                               std::string_view key) const {
  if (!valid_key_path(key)) return std::nullopt;
  auto loaded = load_hive(hive_file(hive));
  // When the hive file cannot be read, the hive itself still lists no subkeys, while any named key
  // is reported missing.
  if (!loaded) return key.empty() ? std::optional(std::vector<std::string>{}) : std::nullopt;
  if (!hive_has_key(*loaded, key)) return std::nullopt;
  std::vector<std::string> names;
  // skip drops the parent path and its separator, so every path below starts with the child's
  // name.
  std::size_t skip = key.empty() ? 0 : key.size() + 1;
  for (const auto &k : loaded->keys) {
    if (!is_below(k.path, key)) continue;
    std::string_view rest = std::string_view(k.path).substr(skip);
    std::string_view child = rest.substr(0, rest.find('\\'));
    // Each child name is kept once, in the spelling met first. Example: under A, keys A\B\C and
    // A\b give rests B\C and b, and only B is kept.
    if (std::none_of(names.begin(), names.end(), [&](const std::string &n) { return same_name(n, child); }))
      names.emplace_back(child);
  }
  // Sorted without regard to ASCII case, so the order does not depend on the order of sections in
  // the file.
  std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return fold(x) < fold(y); });
  });
  return names;
}

std::string registry_read_identity(const Registry &registry) {
  auto text = registry.read_value(RegistryHive::CurrentUser, kRegistryConsoleKey, kRegistryIdentityValue);
  // A missing value, a missing key or an unreadable hive reads as an empty identity; a longer text
  // is cut to kRegistryIdentityMax bytes.
  return text ? text_cut(*text, kRegistryIdentityMax) : std::string();
}

int registry_write_identity(Registry &registry, std::string_view text) {
  // Fails with REGISTRY_E_NOT_FOUND when the console key has not been created first, since
  // write_value never creates keys.
  return registry.write_value(RegistryHive::CurrentUser, kRegistryConsoleKey, kRegistryIdentityValue,
                              text_cut(text, kRegistryWriteMax));
}

bool registry_scheme_handled(const Registry &registry, std::string_view scheme) {
  // An empty scheme would name the hive itself, which always exists, and a separator would reach a
  // deeper key, so both are refused.
  if (scheme.empty() || scheme.find('\\') != std::string_view::npos) return false;
  return registry.key_exists(RegistryHive::ClassesRoot, scheme);
}

bool store_make_private(const std::filesystem::path &path) {
  struct stat st {};
  // lstat does not follow a symbolic link, and a link is never changed.
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
  // Returns false, changing nothing, when group and others already have no permission bits.
  if ((st.st_mode & 077) == 0) return false;
  // Only the permissions the path already has and the private mode allows are kept, so this never
  // adds a permission.
  mode_t mode = st.st_mode & (S_ISDIR(st.st_mode) ? kPrivateFolderMode : kPrivateFileMode);
  if (::chmod(path.c_str(), mode) != 0) return false;
  std::fprintf(stderr, "store: %s was open to other users; it is now %04o\n", path.c_str(),
               static_cast<unsigned>(mode));
  return true;
}

void Registry::make_private() {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir_, ec)) return;
  // Only files ending in .reg are changed; a leftover temporary hive file, whose extension is its
  // random suffix, is not.
  store_make_private(dir_);
  for (const auto &entry : std::filesystem::directory_iterator(dir_, ec))
    if (entry.path().extension() == ".reg") store_make_private(entry.path());
}

bool registry_ensure_console_key(Registry &registry) {
  // Returns true only when this call created the key, so the message is printed once per
  // configuration directory.
  if (registry.key_exists(RegistryHive::CurrentUser, kRegistryConsoleKey)) return false;
  if (registry.create_key(RegistryHive::CurrentUser, kRegistryConsoleKey) != REGISTRY_OK) return false;
  std::fprintf(stderr, "registry: created %s\\%s to keep a second copy of the desktop's identity\n",
               std::string(registry_hive_name(RegistryHive::CurrentUser)).c_str(),
               std::string(kRegistryConsoleKey).c_str());
  return true;
}

int registry_install_key(const std::filesystem::path &config_dir) {
  Registry registry(config_dir);
  // Makes the console key for a configuration directory with no desktop running and returns
  // create_key's code.
  return registry.create_key(RegistryHive::CurrentUser, kRegistryConsoleKey);
}
