// The configuration object: the declared options and the sources that fill them.
//
// Sources in precedence order: the command line, environment variables named after the
// prefix ("QV_MAX_CONN" for max-conn; the process environment first, then the NAME=VALUE
// lines of the env-file), JSON configuration files (earlier files first, each preceded by
// its drop-in folder), the cloud parameter store, and finally values the caller applies
// later (the API). Each source only fills options that no earlier source set.
//
// A configuration file FILE.conf has the drop-in folder FILE.d beside it (the extension
// replaced by ".d": /etc/quorvane/qv-docdb-query.conf has /etc/quorvane/qv-docdb-query.d).
// Its "*.json" files are read in name order after the file itself, a later file winning
// over an earlier one and over the file, so operators keep their settings there and the
// packaged file stays untouched. Configuration files may hold // and /* */ comments. The object is
// used on the main task during start-up and read afterwards.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/option_value.h"

namespace qv::config {

// Source names recorded for options.
inline constexpr std::string_view kSourceCmdline = "cmdline";
inline constexpr std::string_view kSourceEnviron = "environ";
inline constexpr std::string_view kSourceCfgfile = "cfgfile";
inline constexpr std::string_view kSourceAwsps = "awsps";
inline constexpr std::string_view kSourceAPI = "api";

// Sources outside the host: the parameter store and the API. What they give is checked
// value by value as it is applied (see Config::LocalOnly and Config::CheckValue).
bool IsRemoteSource(std::string_view source);

// An option's current value in text form, where it came from (empty for its default),
// and whether the value is a secret that reports must leave out.
struct CurrentOption {
  std::string Value;
  std::string Source;
  bool Sensitive = false;
};

// The process inputs Parse reads: the arguments without the program name, and the
// environment as "NAME=value" entries.
struct Sources {
  std::vector<std::string> Args;
  std::vector<std::string> Environ;
};

// The parameter store plugs in here: one page of GetParametersByPath (not recursive, with
// decryption) for a path and the continuation token of the previous page (empty at first).
struct Parameter {
  std::string Name;
  std::optional<std::string> Value;
};
struct ParameterPage {
  std::vector<Parameter> Parameters;
  std::string NextToken;
};
class ParameterStore {
 public:
  virtual ~ParameterStore() = default;
  virtual Result<ParameterPage> GetParametersByPath(const std::string& path,
                                                    const std::string& nextToken) = 0;
};
// Makes a store client from the environment's default settings. Unset, or a factory that
// gives no client, makes a configured prefix fail with "failed to create ssm client".
using ParameterStoreFactory = std::function<Result<std::unique_ptr<ParameterStore>>()>;

// Configuration files larger than this are refused: a configuration is a few kilobytes.
inline constexpr std::size_t kMaxConfigFileSize = 1 << 20;

class Config {
 public:
  Config() = default;
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  std::string Name;
  std::string Version;
  std::string Synopsis;
  std::string ConfigFile;  // comma-separated files; holder of config-file
  std::string EnvPrefix;
  std::string ParameterStorePrefix;  // holder of parameter-store-prefix
  // A file of NAME=VALUE lines read with the environment; a program that offers it
  // declares an option (env-file) on this holder, read from the command line.
  std::string EnvFile;
  std::string BuildVersion;
  std::string VersionDetails;    // lines the version option prints after the version line
  bool ConfigFileStrict = true;  // holder of config-file-strict
  ParameterStoreFactory MakeParameterStore;
  // Checks an option's new value right after a remote source set it (ranges, for
  // example); an error refuses the value: the option gets its previous value back and the
  // error is logged as a warning. The error names the option, the value and the source.
  std::function<Status(std::string_view name, std::string_view source)> CheckValue;

  // Declares the library's own options on first use (the default of config-file is
  // ConfigFile at that moment); every call forgets the recorded sources.
  void Init();

  // Declares an option bound to a variable of a basic kind.
  template <BasicKind T>
  void Add(T* holder, std::string name, std::string help) {
    declare(BindValue(holder), nullptr, std::move(name), std::move(help));
  }
  // Declares an option whose holder reads and prints itself (lists, choices, ...). The
  // holder must outlive the configuration object; two names may share one holder.
  void Add(Value* holder, std::string name, std::string help) {
    declare(nullptr, holder, std::move(name), std::move(help));
  }
  // Declares an option whose holder the configuration object keeps.
  void Add(std::unique_ptr<Value> holder, std::string name, std::string help) {
    declare(std::move(holder), nullptr, std::move(name), std::move(help));
  }

  // Names the purpose of a set of options; manual pages list options under these
  // titles, in the order the groups were given (options in no group come last).
  void Group(std::string title, std::vector<std::string> names);

  // Leaves an option out of the ordinary usage text.
  void Hide(std::string name) { hidden_.push_back(std::move(name)); }
  // Never prints an option's current value.
  void MarkSensitive(std::string name) { sensitive_.insert(std::move(name)); }
  // Takes the option only from the host's own sources (command line, environment,
  // configuration files): it names a local program or path, which a remote source must
  // not choose. A remote source's value is refused with a warning naming option and source.
  void MarkLocalOnly(std::string name) { localOnly_.insert(std::move(name)); }
  bool IsLocalOnly(std::string_view name) const { return localOnly_.contains(name); }

  // Fills the options from every source. An error ends the agent. A text in the result
  // is what the version and help options print: the caller writes it to standard output
  // and exits with code 0.
  Result<std::optional<std::string>> Parse(const Sources& sources);

  // Sets an option from text and marks it set; "no such flag -NAME" for an unknown name.
  Status Set(std::string_view name, std::string_view value);

  // Applies values of an outside source: undeclared names and values that fail to parse
  // are skipped (the last error is returned), options already set keep their value, and
  // every applied option records the source. For a remote source, options marked local-only
  // are refused, and values that fail to parse or fail CheckValue are logged as warnings.
  Status SetMultipleWithSource(std::string_view source,
                               const std::map<std::string, std::string>& values);

  std::map<std::string, CurrentOption> CurrentConfig() const;

  // Whether any source set the option, and which one ("" for none or the default).
  bool IsSet(std::string_view name) const;
  std::string SourceOf(std::string_view name) const;

  // The usage text; with all, hidden options too.
  std::string Usage(bool all) const;
  // The usage as one line of JSON (hidden options left out).
  std::string UsageJSON() const;
  // What documentation generators need (the hidden usage-json option prints it): the
  // ordinary usage JSON with every listed option's kind ("bool" or "value"), its
  // choices when it has a fixed set of words, and its group title.
  std::string DocumentationJSON() const;

  // What a parse noticed but did not refuse: names in configuration files that no option
  // declares, and environment values that did not parse. Start-up ignores them;
  // configuration checks show them.
  const std::vector<std::string>& Notices() const { return notices_; }
  // What a parse tolerated but a configuration check must refuse, because the value the
  // operator wrote is not the value that runs: environment values that did not parse,
  // names in the env-file that no option declares (with the nearest option's name), and
  // keys that appear twice in one JSON object.
  const std::vector<std::string>& Problems() const { return problems_; }

  // Whether the error Parse returned came from the parameter store (a service that may
  // answer on the next try): start-up ends such a failure with a code that is restarted.
  bool ParameterStoreFailed() const { return storeFailed_; }

 private:
  struct Flag {
    std::string Name;
    std::string Help;
    std::string DefValue;
    Value* Holder = nullptr;
  };

  void declare(std::unique_ptr<Value> owned, Value* holder, std::string name, std::string help);
  Status parseArgs(const std::vector<std::string>& args);
  Status parseOne(const std::vector<std::string>& args, size_t& i, bool& stop);
  Status apply(std::string_view source, const std::map<std::string, std::string>& values);
  void applyEnviron(const std::vector<std::string>& environ);
  Result<std::vector<std::string>> readEnvFile() const;
  Status readConfigFile(const std::string& path, bool mustExist);
  Status readConfigFiles();
  std::string nearestOption(std::string_view name) const;
  Status readParameterStore(ParameterStore& store);
  bool isHidden(const std::string& name) const;
  // A value as messages show it: quoted, or "<sensitive>" for a secret.
  std::string shown(std::string_view name, std::string_view value) const;
  void markSet(const Value* holder);
  void recordSource(const Value* holder, std::string_view source);

  bool initialized_ = false;
  bool version_ = false;
  bool buildVersion_ = false;
  bool help_ = false;
  bool helpJSON_ = false;
  bool usageJSON_ = false;
  bool storeFailed_ = false;
  std::vector<std::pair<std::string, std::vector<std::string>>> groups_;
  std::vector<std::string> notices_;
  std::vector<std::string> problems_;
  std::set<std::string, std::less<>> envFileNames_;  // variables the env-file set

  std::map<std::string, Flag, std::less<>> flags_;  // sorted by name
  std::set<std::string, std::less<>> actual_;       // options set by some source
  std::vector<std::unique_ptr<Value>> owned_;
  std::vector<std::string> hidden_;
  std::set<std::string, std::less<>> sensitive_;
  std::set<std::string, std::less<>> localOnly_;
  std::map<std::string, std::string, std::less<>> sources_;
};

}  // namespace qv::config
