#include "core/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/json_depth.h"
#include "core/log.h"
#include "core/split.h"
#include "core/strconv.h"

namespace qv::config {
namespace {

// The text a JSON member gives its option: strings as they are, numbers in their
// shortest form, booleans as true/false, arrays as their items' texts joined with ","
// (so a list option can be written as an array), anything else as compact JSON.
std::string jsonText(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return strconv::FormatFloat(v.get<double>());
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::array: {
      std::string out;
      for (size_t i = 0; i < v.size(); i++) {
        if (i > 0) out.push_back(',');
        out += jsonText(v[i]);
      }
      return out;
    }
    default:
      return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

// Reads a whole configuration file. Open failures are reported with their reason (the
// caller decides whether a missing file matters). A file that is not a regular file (a
// device, a FIFO) or is larger than kMaxConfigFileSize is an error: reading /dev/zero or
// waiting for a FIFO's writer would hold the start-up forever. A read failure gives an
// empty optional so the caller can skip the file.
struct FileRead {
  bool opened = false;
  std::string openError;
  std::string error;
  std::optional<std::string> content;
};
FileRead readFile(const std::string& path) {
  FileRead r;
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    r.openError = fmt::format("open {}: {}", path, std::strerror(errno));
    return r;
  }
  r.opened = true;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    r.error = fmt::format("config file {}: not a regular file", path);
    return r;
  }
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      ::close(fd);
      return r;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // Checked while reading, not only from the size at open: the file may grow.
    if (data.size() > kMaxConfigFileSize) {
      ::close(fd);
      r.error = fmt::format("config file {}: larger than the limit of {} bytes", path,
                            kMaxConfigFileSize);
      return r;
    }
  }
  ::close(fd);
  r.content = std::move(data);
  return r;
}

// The environment variable that names an option: "max-conn" is MAX_CONN.
std::string envName(std::string_view option) {
  std::string out(option);
  for (char& c : out) {
    if (c == '-') c = '_';
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The number of single-character edits that turn one name into the other.
size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); j++) row[j] = j;
  for (size_t i = 1; i <= a.size(); i++) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); j++) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string_view trimBlanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r'))
    v.remove_suffix(1);
  return v;
}

// An environment file as systemd's EnvironmentFile= reads it: NAME=VALUE lines, blank
// lines and lines beginning with "#" or ";" ignored, blanks around the name and the value
// dropped, a value in single quotes taken as written and one in double quotes with its
// backslash escapes resolved. Any other line is an error naming the file and the line.
Result<std::vector<std::string>> parseEnvironmentFile(const std::string& path,
                                                      std::string_view text) {
  std::vector<std::string> out;
  size_t lineNo = 0;
  for (std::string_view raw : Split(text, '\n')) {
    lineNo++;
    const std::string_view line = trimBlanks(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    const size_t eq = line.find('=');
    const std::string_view name =
        eq == std::string_view::npos ? line : trimBlanks(line.substr(0, eq));
    if (eq == std::string_view::npos || name.empty() ||
        name.find_first_of(" \t") != std::string_view::npos)
      return Err(fmt::format("environment file {} line {}: {} is not a NAME=VALUE line", path,
                             lineNo, strconv::Quote(line)));
    std::string_view value = trimBlanks(line.substr(eq + 1));
    std::string unquoted;
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
      unquoted = value.substr(1, value.size() - 2);
    } else if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
      for (size_t i = 0; i < value.size(); i++) {
        if (value[i] == '\\' && i + 1 < value.size()) i++;
        unquoted.push_back(value[i]);
      }
    } else {
      unquoted = value;
    }
    out.push_back(fmt::format("{}={}", name, unquoted));
  }
  return out;
}

// A configuration file's drop-in folder: the file's extension replaced by ".d".
std::filesystem::path dropInFolder(const std::string& file) {
  return std::filesystem::path(file).replace_extension(".d");
}

// The "*.json" files of a drop-in folder in name order; none when there is no folder. A
// folder that is there but cannot be listed is an error: its settings would be lost.
Result<std::vector<std::string>> dropInFiles(const std::string& file) {
  std::vector<std::string> out;
  const std::filesystem::path folder = dropInFolder(file);
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return out;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".json") out.push_back(it->path().string());
  if (ec)
    return Err(fmt::format("cannot read the drop-in folder {}: {}", folder.string(), ec.message()));
  std::sort(out.begin(), out.end());
  return out;
}

// Decodes a configuration file's text as exactly one JSON value. The JSON reader takes a
// NUL byte for the end of its input, so a NUL and whatever follows it would be ignored
// silently; such a file is refused.
// Comments are accepted. A key that appears twice in one object is added to `duplicates`
// (the decoder keeps the last value).
Result<nlohmann::json> parseConfigText(const std::string& path, const std::string& text,
                                       std::vector<std::string>& duplicates) {
  if (auto nul = text.find('\0'); nul != std::string::npos)
    return Err(fmt::format("config file {}: NUL byte at offset {}", path, nul));
  if (auto st = CheckJSONDepth(text); !st) return Err(fmt::format("{}: {}", path, st.error()));
  std::vector<std::set<std::string>> keys;  // one set per open object
  auto seen = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& value) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) keys.emplace_back();
    if (event == E::object_end && !keys.empty()) keys.pop_back();
    if (event == E::key && !keys.empty() && !keys.back().insert(value.get<std::string>()).second)
      duplicates.push_back(value.get<std::string>());
    return true;
  };
  try {
    return nlohmann::json::parse(text, seen, true, true);
  } catch (const nlohmann::json::exception& e) {
    return Err(fmt::format("{}: {}", path, e.what()));
  }
}

}  // namespace

bool IsRemoteSource(std::string_view source) {
  return source == kSourceAwsps || source == kSourceAPI;
}

void Config::Init() {
  if (!initialized_) {
    initialized_ = true;
    Add(&ConfigFile, "config-file", "Read configuration from this array of files");
    Add(&ConfigFileStrict, "config-file-strict",
        "Return an error if any of config-file files don't exist or can't be read from");
    Add(&ParameterStorePrefix, "parameter-store-prefix",
        "Parameter store prefixes comma separated");
    Add(&version_, "version", "Show version and exit");
    Add(&buildVersion_, "build-version", "Show build version and exit");
    Add(&help_, "help", "Show this usage message");
    Add(&help_, "h", "Show this usage message");
    Add(&helpJSON_, "help-json", "Show this usage message as JSON");
    Add(&usageJSON_, "usage-json", "Show the option table for documentation generators");
    Hide("h");
    Hide("build-version");
    Hide("usage-json");
  }
  sources_.clear();
}

void Config::declare(std::unique_ptr<Value> owned, Value* holder, std::string name,
                     std::string help) {
  if (owned) {
    holder = owned.get();
    owned_.push_back(std::move(owned));
  }
  if (flags_.contains(name)) log::Fatal("flag redefined: " + name);
  Flag f{name, std::move(help), holder->String(), holder};
  flags_.emplace(std::move(name), std::move(f));
}

std::string Config::shown(std::string_view name, std::string_view value) const {
  return sensitive_.contains(name) ? std::string("<sensitive>") : strconv::Quote(value);
}

bool Config::isHidden(const std::string& name) const {
  return std::find(hidden_.begin(), hidden_.end(), name) != hidden_.end();
}

bool Config::IsSet(std::string_view name) const {
  return actual_.contains(name);
}

std::string Config::SourceOf(std::string_view name) const {
  auto it = sources_.find(name);
  return it == sources_.end() ? std::string() : it->second;
}

Status Config::Set(std::string_view name, std::string_view value) {
  auto it = flags_.find(name);
  if (it == flags_.end()) return Err(fmt::format("no such flag -{}", name));
  if (auto st = it->second.Holder->Set(value); !st) return st;
  markSet(it->second.Holder);
  return {};
}

// Names that share a holder (an old name kept beside the new one) are one option: setting
// either sets both, so no later source can override the value under the other name.
void Config::markSet(const Value* holder) {
  for (const auto& [name, f] : flags_)
    if (f.Holder == holder) actual_.insert(name);
}

void Config::recordSource(const Value* holder, std::string_view source) {
  for (const auto& [name, f] : flags_)
    if (f.Holder == holder) sources_[name] = std::string(source);
}

// One command-line argument (and the value after it when needed). stop is set at the
// first argument that is not an option, or after "--".
Status Config::parseOne(const std::vector<std::string>& args, size_t& i, bool& stop) {
  if (i >= args.size()) {
    stop = true;
    return {};
  }
  const std::string& s = args[i];
  if (s.size() < 2 || s[0] != '-') {
    stop = true;
    return {};
  }
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {
      i++;
      stop = true;
      return {};
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=')
    return Err(fmt::format("bad flag syntax: {}", s));
  i++;
  bool hasValue = false;
  std::string value;
  if (auto eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    hasValue = true;
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) return Err(fmt::format("flag provided but not defined: -{}", name));
  Value* holder = it->second.Holder;
  if (holder->IsBoolFlag()) {
    if (!hasValue) value = "true";
    if (auto st = holder->Set(value); !st)
      return Err(fmt::format("invalid boolean value {} for -{}: {}", strconv::Quote(value), name,
                             st.error()));
  } else {
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return Err(fmt::format("flag needs an argument: -{}", name));
    if (auto st = holder->Set(value); !st)
      return Err(fmt::format("invalid value {} for flag -{}: {}", strconv::Quote(value), name,
                             st.error()));
  }
  markSet(holder);
  return {};
}

Status Config::parseArgs(const std::vector<std::string>& args) {
  size_t i = 0;
  bool stop = false;
  while (!stop) {
    if (auto st = parseOne(args, i, stop); !st) return st;
  }
  return {};
}

Status Config::apply(std::string_view source, const std::map<std::string, std::string>& values) {
  const bool remote = IsRemoteSource(source);
  Status last;
  for (const auto& [name, value] : values) {
    auto it = flags_.find(name);
    if (remote && it != flags_.end() && localOnly_.contains(name)) {
      log::Warnf(
          "option {} from {} refused: it names a local program or path, which only the "
          "command line, the environment and configuration files may set",
          name, source);
      continue;
    }
    if (actual_.contains(name)) continue;
    if (it == flags_.end()) {
      last = Err(fmt::format("no such flag -{}", name));
      continue;
    }
    Value* holder = it->second.Holder;
    const std::string previous = holder->String();
    if (auto st = holder->Set(value); !st) {
      if (remote)
        log::Warnf("option {} from {}: invalid value {}: {} (ignored)", name, source,
                   shown(name, value), st.error());
      last = st;
      continue;
    }
    if (remote && CheckValue) {
      if (auto st = CheckValue(name, source); !st) {
        (void)holder->Set(previous);
        log::Warnf("{} (ignored)", st.error());
        last = st;
        continue;
      }
    }
    markSet(holder);
    recordSource(holder, source);
  }
  return last;
}

Status Config::SetMultipleWithSource(std::string_view source,
                                     const std::map<std::string, std::string>& values) {
  return apply(source, values);
}

void Config::applyEnviron(const std::vector<std::string>& environ) {
  const std::string prefix = EnvPrefix + "_";
  std::map<std::string, std::string> values;
  for (const std::string& entry : environ) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string_view key(entry.data(), eq);
    if (!key.starts_with(prefix)) continue;
    std::string name(key.substr(prefix.size()));
    for (char& c : name) {
      if (c == '_') c = '-';
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    values[name] = entry.substr(eq + 1);
  }
  // A bad value leaves the option as it was; the other sources may still fill it.
  for (const auto& [name, value] : values) {
    if (actual_.contains(name)) continue;
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // The process environment holds the QV_ variables of other programs too; the
      // agent's own env-file holds only its own.
      const std::string variable = prefix + envName(name);
      const std::string nearest = nearestOption(name);
      const std::string hint =
          nearest.empty() ? "" : fmt::format(" (did you mean {}{}?)", prefix, envName(nearest));
      if (envFileNames_.contains(variable)) {
        problems_.push_back(
            fmt::format("environment file {}: {} names no option{}", EnvFile, variable, hint));
      } else if (!nearest.empty()) {
        notices_.push_back(fmt::format("environment {}: no such option{}", variable, hint));
      }
      continue;
    }
    if (auto st = it->second.Holder->Set(value); !st) {
      problems_.push_back(fmt::format("environment {}{}: invalid value {}: {} (ignored)", prefix,
                                      envName(name), shown(name, value), st.error()));
      continue;
    }
    markSet(it->second.Holder);
    recordSource(it->second.Holder, kSourceEnviron);
  }
}

std::string Config::nearestOption(std::string_view name) const {
  // Close enough to be a slip of the keyboard, not another program's option.
  size_t best = std::min<size_t>(2, name.size() / 3);
  std::string out;
  for (const auto& [option, f] : flags_) {
    if (isHidden(option)) continue;
    if (size_t d = editDistance(name, option); d <= best && (out.empty() || d < best)) {
      best = d;
      out = option;
    }
  }
  return out;
}

Result<std::vector<std::string>> Config::readEnvFile() const {
  if (EnvFile.empty()) return std::vector<std::string>{};
  FileRead f = readFile(EnvFile);
  if (!f.opened) return Err(fmt::format("env-file: {}", f.openError));
  if (!f.error.empty()) return Err(f.error);
  if (!f.content) return Err(fmt::format("env-file {}: read error", EnvFile));
  return parseEnvironmentFile(EnvFile, *f.content);
}

Status Config::readConfigFile(const std::string& path, bool mustExist) {
  FileRead f = readFile(path);
  if (!f.opened) return mustExist ? Status(Err(f.openError)) : Status();
  if (!f.error.empty()) return Err(f.error);
  if (!f.content) return {};
  std::vector<std::string> duplicates;
  auto parsed = parseConfigText(path, *f.content, duplicates);
  if (!parsed) return Err(parsed.error());
  for (const std::string& key : duplicates)
    problems_.push_back(fmt::format("{}: key {} appears more than once (the last one is used)",
                                    path, strconv::Quote(key)));
  const nlohmann::json& doc = *parsed;
  if (doc.is_null()) return {};
  if (!doc.is_object())
    return Err(fmt::format("{}: a JSON {} is not an object", path, doc.type_name()));
  for (const auto& [name, member] : doc.items()) {
    if (actual_.contains(name)) continue;
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Names of other programs (a shared global file) are ignored.
      const std::string nearest = nearestOption(name);
      notices_.push_back(fmt::format("{}: unknown key {} (ignored{})", path, strconv::Quote(name),
                                     nearest.empty() ? "" : "; did you mean \"" + nearest + "\"?"));
      continue;
    }
    const std::string text = jsonText(member);
    if (auto st = Set(name, text); !st)
      return Err(fmt::format("{}: invalid value {} for key {}: {}", path, shown(name, text),
                             strconv::Quote(name), st.error()));
    recordSource(it->second.Holder, kSourceCfgfile);
  }
  return {};
}

Status Config::readConfigFiles() {
  // Only a list the user named can be missing; the default list is optional.
  const bool explicitList = IsSet("config-file");
  for (std::string_view item : Split(ConfigFile, ',')) {
    // "--config-file=" (an empty list) means no configuration file at all.
    if (item.empty()) continue;
    const std::string path(item);
    // The first source to set an option wins, so the drop-ins are read last-named first
    // and before their file: the later name wins, and every drop-in wins over the file.
    const auto dropIns = dropInFiles(path);
    if (!dropIns) return Err(dropIns.error());
    for (auto it = dropIns->rbegin(); it != dropIns->rend(); ++it)
      if (auto st = readConfigFile(*it, true); !st) return st;
    if (auto st = readConfigFile(path, explicitList && ConfigFileStrict); !st) return st;
  }
  return {};
}

Status Config::readParameterStore(ParameterStore& store) {
  std::map<std::string, std::string> values;
  for (std::string_view item : Split(ParameterStorePrefix, ',')) {
    std::string prefix(item);
    if (!prefix.ends_with('/')) prefix.push_back('/');
    std::string token;
    while (true) {
      auto page = store.GetParametersByPath(prefix, token);
      // Nothing is applied unless every page of every prefix was read.
      if (!page) return Err(page.error());
      for (const Parameter& p : page->Parameters) {
        if (p.Name.size() <= prefix.size()) continue;
        std::string name = p.Name.starts_with(prefix) ? p.Name.substr(prefix.size()) : p.Name;
        // Only names of declared options are kept: a store holding millions of other
        // names costs one page at a time, not all of them at once.
        if (!flags_.contains(name)) continue;
        values.try_emplace(std::move(name), p.Value.value_or(""));
      }
      // Stop when the service gives no new continuation token, so a service that repeats
      // its token cannot keep us paging forever.
      if (page->NextToken.empty() || page->NextToken == token) break;
      token = page->NextToken;
    }
  }
  (void)apply(kSourceAwsps, values);
  return {};
}

Result<std::optional<std::string>> Config::Parse(const Sources& src) {
  Init();
  storeFailed_ = false;
  if (EnvPrefix.find('=') != std::string::npos)
    return Err("invalid character in environment prefix: '='");

  std::map<std::string, std::string, std::less<>> initial;
  for (const auto& [name, f] : flags_) initial[name] = f.Holder->String();

  // Trial pass: the command line, environment and files fill the values once so that the
  // version option and the parameter-store prefix can come from any of them. Only the
  // values stay; what was set, and where from, is decided again below.
  const std::string configFile = ConfigFile;
  if (auto st = parseArgs(src.Args); !st) return Err(st.error());
  // The env-file's lines come before the process environment's, so that for a name both
  // give, the process environment's value is the one kept.
  auto fileEnviron = readEnvFile();
  if (!fileEnviron) return Err(fileEnviron.error());
  envFileNames_.clear();
  for (const std::string& entry : *fileEnviron)
    envFileNames_.insert(entry.substr(0, entry.find('=')));
  std::vector<std::string> environ = std::move(*fileEnviron);
  environ.insert(environ.end(), src.Environ.begin(), src.Environ.end());
  applyEnviron(environ);
  if (auto st = readConfigFiles(); !st) return Err(st.error());
  actual_.clear();
  sources_.clear();
  notices_.clear();
  problems_.clear();
  ConfigFile = configFile;

  std::unique_ptr<ParameterStore> store;
  if (!ParameterStorePrefix.empty()) {
    if (!MakeParameterStore) return Err("failed to create ssm client");
    auto made = MakeParameterStore();
    storeFailed_ = true;
    if (!made) return Err(made.error());
    if (!*made) return Err("failed to create ssm client");
    storeFailed_ = false;
    store = std::move(*made);
  }

  if (auto st = parseArgs(src.Args); !st) return Err(st.error());
  // Options the command line changed from their declared defaults come from it.
  for (const std::string& name : actual_) {
    const Flag& f = flags_.find(name)->second;
    if (f.Holder->String() != initial[name]) sources_[name] = std::string(kSourceCmdline);
  }

  if (version_)
    return std::optional<std::string>(
        fmt::format("{} version {}\n{}", Name, Version, VersionDetails));
  if (buildVersion_) return std::optional<std::string>(BuildVersion + "\n");

  applyEnviron(environ);
  if (auto st = readConfigFiles(); !st) return Err(st.error());
  if (store) {
    if (auto st = readParameterStore(*store); !st) {
      storeFailed_ = true;
      return Err(st.error());
    }
  }

  if (usageJSON_) return std::optional<std::string>(DocumentationJSON());
  if (helpJSON_) return std::optional<std::string>(UsageJSON());
  if (help_) return std::optional<std::string>(Usage(false));
  return std::optional<std::string>();
}

std::map<std::string, CurrentOption> Config::CurrentConfig() const {
  std::map<std::string, CurrentOption> out;
  for (const auto& [name, f] : flags_)
    out[name] = CurrentOption{f.Holder->String(), SourceOf(name), sensitive_.contains(name)};
  return out;
}

std::string Config::Usage(bool all) const {
  std::string out = fmt::format("{} is {}\n\n", Name, Synopsis);
  for (const auto& [name, f] : flags_) {
    if (!all && isHidden(name)) continue;
    std::string s = "  -" + name + "=" + strconv::Quote(f.DefValue);
    if (s.size() <= 30) {
      s.resize(30, ' ');
    } else {
      s += "\n" + std::string(30, ' ');
    }
    out += s + " " + f.Help + "\n";
  }
  out += "\n  Flag" + std::string(25, ' ') + "Current value\n" + std::string(44, '-') + "\n";
  for (const auto& [name, f] : flags_) {
    if (!all && isHidden(name)) continue;
    std::string value = sensitive_.contains(name) ? "<sensitive>" : f.Holder->String();
    out += fmt::format("  -{:<27} {}\n", name, strconv::Quote(value));
  }
  return out;
}

std::string Config::UsageJSON() const {
  nlohmann::ordered_json doc;
  doc["name"] = Name;
  doc["version"] = Version;
  if (!Synopsis.empty()) doc["synopsis"] = Synopsis;
  doc["buildVersion"] = BuildVersion;
  nlohmann::ordered_json options = nlohmann::ordered_json::array();
  for (const auto& [name, f] : flags_) {
    if (isHidden(name)) continue;
    options.push_back({{"name", name}, {"description", f.Help}, {"default", f.DefValue}});
  }
  doc["options"] = std::move(options);
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

void Config::Group(std::string title, std::vector<std::string> names) {
  groups_.emplace_back(std::move(title), std::move(names));
}

std::string Config::DocumentationJSON() const {
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(UsageJSON());
  doc["envPrefix"] = EnvPrefix;
  for (auto& opt : doc["options"]) {
    const std::string name = opt["name"].get<std::string>();
    const Flag& f = flags_.find(name)->second;
    opt["kind"] = f.Holder->IsBoolFlag() ? "bool" : "value";
    if (auto words = f.Holder->Choices(); !words.empty()) opt["choices"] = words;
    for (const auto& [title, names] : groups_) {
      if (std::find(names.begin(), names.end(), name) != names.end()) {
        opt["group"] = title;
        break;
      }
    }
  }
  nlohmann::ordered_json order = nlohmann::ordered_json::array();
  for (const auto& [title, names] : groups_) order.push_back(title);
  doc["groups"] = std::move(order);
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace qv::config
