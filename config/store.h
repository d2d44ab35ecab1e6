// The configuration store: finds, reads and writes one TOML file with case-insensitive keys.
#pragma once

#include <toml++/toml.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/parse.h"
#include "config/toml_writer.h"
#include "platform/error.h"

namespace frelvo::config {

// A store starts empty: no values, no name, no type, no search list. Values
// come only from the file that ReadInConfig finds, or from Set for writing.
class Store {
 public:
  // The base name of the file to look for, e.g. ".frelvo". Forgets any file found before.
  void SetConfigName(std::string name);

  // How the found file is parsed, whatever its name. Only "toml" is understood.
  void SetConfigType(std::string type);

  // Whether name is one that ReadInConfig tries for configName: configName
  // with one of the known extensions, or configName alone.
  static bool IsCandidate(std::string_view configName, std::string_view name);

  // Adds dir, made absolute and cleaned, to the end of the search list unless
  // it is there already. When the working directory cannot be determined it
  // writes two "ERROR " lines to standard output and adds an empty entry, whose
  // candidates are then tried as relative names.
  void AddConfigPath(std::string_view dir);

  // Finds the first candidate in the search list, reads and parses it, and
  // replaces the values with its document, every key lower-cased except in
  // tables inside arrays. The candidate found is kept until SetConfigName;
  // its bytes are read at every call. With lastParse, bytes that were parsed
  // last reuse that parse, and a call that found the file by its search skips
  // the read when lastParse shows the file unchanged since (LastParse::Unchanged). Within a
  // platform::Step, a search like one made in the step with the same lastParse gives that
  // one's file and values at once. Errors: "Config File ... Not Found in ...", "open <path>:
  // ...", "read <path>: ...", or "While parsing config: (L, C): ...".
  platform::Error ReadInConfig(LastParse* lastParse = nullptr);

  // The value of the top-level key (matched without regard to case) as it
  // was parsed; null when missing.
  const toml::node* Get(std::string_view key) const;

  // The document the last ReadInConfig read, keys lower-cased; empty before one.
  const toml::table& Document() const;

  // The value of the top-level key (matched without regard to case) as a
  // string: "" when missing, an array or a table.
  std::string GetString(std::string_view key) const;

  // The value of the top-level key as a list: array elements converted as
  // GetString does, a string split at white space, a scalar as one element,
  // nothing for a missing key or a table.
  std::vector<std::string> GetStringSlice(std::string_view key) const;

  // Sets a value for SafeWriteConfig; the key is lower-cased.
  void Set(std::string_view key, std::string value);
  void Set(std::string_view key, std::vector<std::string> value);

  struct WriteResult {
    bool nameTaken = false;  // refused: the target's name exists, maybe as a dangling link
    platform::Error err;     // the refusal, or why the file could not be written
  };

  // Writes the values set with Set to the first search directory joined with
  // name "." type, creating it exclusively with mode 0644 less the umask: one
  // "key = value" line per key in byte order of the keys. A target that
  // exists is never touched. A file this call created but could not write,
  // flush or close completely is removed again.
  WriteResult SafeWriteConfig() const;

 private:
  platform::Error read(LastParse* lastParse);

  std::string configName_;
  std::string configType_;
  std::string configFile_;  // the file found by the last ReadInConfig
  std::vector<std::string> configPaths_;
  std::shared_ptr<const toml::table> values_;  // null until a file is read
  std::map<std::string, WrittenValue> set_;
};

}  // namespace frelvo::config
