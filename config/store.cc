// The configuration store: finding the file, reading it, typed gets, and writing a new one.
#include "config/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>

#include "config/parse.h"
#include "config/toml_writer.h"
#include "config/value_text.h"
#include "platform/file.h"
#include "platform/file_stamp.h"
#include "platform/log.h"
#include "platform/path.h"
#include "platform/quote.h"
#include "platform/step.h"
#include "platform/utf8.h"

namespace frelvo::config {

namespace {

using platform::Error;

// Names tried, in this order, before the bare configuration name.
constexpr std::array<std::string_view, 11> kExtensions = {
    "json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl", "dotenv", "env", "ini"};

// A candidate counts when it exists, through links, and is no directory; st
// receives what stat says of it.
bool exists(const std::string& path, struct stat& st) {
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// A search's outcome in the thread's current step.
struct StepRead {
  // 0 means that nothing is remembered; ReadInConfig never looks up or stores under step 0.
  uint64_t step = 0;
  // Compared by address only, to tell one caller's LastParse from another's.
  const LastParse* lastParse = nullptr;
  std::string name, type;
  std::vector<std::string> paths;
  std::string file;
  std::shared_ptr<const toml::table> values;
};
// One per thread, so it needs no lock, and shared by the thread's stores: a second store with the
// same name, type and paths gets the first one's result.
thread_local StepRead stepRead;

}  // namespace

// Forgetting the found file makes the next read search again; the values read earlier stay until
// that read succeeds.
void Store::SetConfigName(std::string name) {
  configName_ = std::move(name);
  configFile_.clear();
}

// The found file is kept, because the type is not used to read it: it admits the bare name to the
// search and is the extension of the file SafeWriteConfig writes.
void Store::SetConfigType(std::string type) {
  configType_ = std::move(type);
}

// Tells by the name alone whether a file could be the configuration. With the name ".frelvo",
// ".frelvo" and ".frelvo.toml" pass, ".frelvorc" and ".frelvo.toml.swp" do not. The bare name
// passes even when no type is set, though the search would then skip it.
bool Store::IsCandidate(std::string_view configName, std::string_view name) {
  if (name.substr(0, configName.size()) != configName) {
    return false;
  }
  name.remove_prefix(configName.size());
  return name.empty() || (name[0] == '.' && std::find(kExtensions.begin(), kExtensions.end(),
                                                      name.substr(1)) != kExtensions.end());
}

// The order of the calls is the order of the search, and the first path is also where
// SafeWriteConfig writes. A directory added twice keeps its first place.
void Store::AddConfigPath(std::string_view dir) {
  auto [abs, err] = platform::Abs(dir);
  if (err) {
    platform::WriteAll(STDOUT_FILENO,
                       "ERROR " + platform::LogTimestamp() + "Couldn't discover absolute path\n");
    platform::WriteAll(STDOUT_FILENO, "ERROR " + platform::LogTimestamp() + err.text() + "\n");
  }
  if (std::find(configPaths_.begin(), configPaths_.end(), abs) == configPaths_.end()) {
    configPaths_.push_back(abs);
  }
}

Error Store::ReadInConfig(LastParse* lastParse) {
  // Sharing within a step needs a caller's LastParse and a store that has yet to find its file;
  // otherwise step is 0 and the call goes straight to read.
  const uint64_t step = lastParse != nullptr && configFile_.empty() ? platform::CurrentStep() : 0;
  StepRead& last = stepRead;
  // The comparison covers what the search depends on. A new input to the search must be added here
  // and to StepRead, or a store could be given another's file.
  if (step != 0 && last.step == step && last.lastParse == lastParse && last.name == configName_ &&
      last.type == configType_ && last.paths == configPaths_) {
    configFile_ = last.file;
    values_ = last.values;
    return Error();
  }
  Error err = read(lastParse);
  // Failures are not remembered, so the next call in the same step searches again.
  if (step != 0 && !err) {
    last = {step, lastParse, configName_, configType_, configPaths_, configFile_, values_};
  }
  return err;
}

// On an error values_ keeps the table of the last good read. A file once found stays in
// configFile_ even if reading or parsing it fails, so later calls skip the search until
// SetConfigName clears it.
Error Store::read(LastParse* lastParse) {
  struct stat found {};
  bool statted = false;  // found holds the stat of configFile_ taken by this call
  if (configFile_.empty()) {
    // The directory outranks the extension: an .ini in the first directory wins over a .json in
    // the second.
    for (const std::string& dir : configPaths_) {
      for (std::string_view ext : kExtensions) {
        std::string candidate = platform::Join(dir, configName_ + "." + std::string(ext));
        if (exists(candidate, found)) {
          configFile_ = candidate;
          statted = true;
          break;
        }
      }
      // The bare name counts only because the type says how to parse it.
      if (configFile_.empty() && !configType_.empty()) {
        std::string candidate = platform::Join(dir, configName_);
        if (exists(candidate, found)) {
          configFile_ = candidate;
          statted = true;
        }
      }
      // The break above leaves only the loop over extensions; this one ends the search at the
      // first directory with a match.
      if (!configFile_.empty()) {
        break;
      }
    }
    if (configFile_.empty()) {
      std::string list;
      for (const std::string& dir : configPaths_) {
        list += (list.empty() ? "" : " ") + dir;
      }
      return platform::Errorf("Config File {} Not Found in {}", platform::Quote(configName_),
                              platform::Quote("[" + list + "]"));
    }
  }
  // The search's stat shows a file that the last read saw as it is still.
  if (lastParse != nullptr && statted) {
    // A null result means that the file has to be read after all. When configFile_ was known
    // beforehand there is no fresh stat, and the file is read every time.
    if (std::shared_ptr<const toml::table> values = lastParse->Unchanged(configFile_, found)) {
      values_ = std::move(values);
      return Error();
    }
  }
  // The time is taken before the file is opened, so it is not later than the content it goes with.
  LastParse::Source source{configFile_, {}, platform::CoarseNow()};
  struct stat opened {};
  auto [content, err] = platform::ReadRegularFile(configFile_, platform::kSmallFileLimit, &opened);
  if (err) {
    return err;
  }
  // Stamped from the file that was opened, not from the search's stat, since the name may have
  // come to mean another file in between.
  source.stamp = platform::FileStamp::Of(opened);
  LastParse unshared;  // without a caller's, a parse for this read alone
  auto [values, parseErr] =
      (lastParse != nullptr ? lastParse : &unshared)->Parse(std::move(content), &source);
  if (parseErr) {
    return parseErr;
  }
  values_ = std::move(values);
  return Error();
}

// The reference is good even before any read, but it points into the current table, which a later
// read may replace; the same goes for the node from Get.
const toml::table& Store::Document() const {
  static const toml::table kEmpty;
  return values_ ? *values_ : kEmpty;
}

// Keys are lower-cased to match the parsed document. The key is looked up whole at the top level,
// so "a.b" is not a path into a table.
const toml::node* Store::Get(std::string_view key) const {
  return values_ ? values_->get(platform::LowerKeepingInvalid(key)) : nullptr;
}

std::string Store::GetString(std::string_view key) const {
  const toml::node* node = values_ ? values_->get(platform::LowerKeepingInvalid(key)) : nullptr;
  return node == nullptr ? "" : ValueText(*node);
}

// A string is cut at blanks, so "a b" gives two entries; another single value gives one, and a
// table, like an absent key, gives none.
std::vector<std::string> Store::GetStringSlice(std::string_view key) const {
  const toml::node* node = values_ ? values_->get(platform::LowerKeepingInvalid(key)) : nullptr;
  if (node == nullptr || node->is_table()) {
    return {};
  }
  if (const toml::array* arr = node->as_array()) {
    std::vector<std::string> out;
    for (const toml::node& element : *arr) {
      out.push_back(ValueText(element));
    }
    return out;
  }
  if (const auto* str = node->as_string()) {
    return platform::SplitAtSpace(str->get());
  }
  return {ValueText(*node)};
}

// Goes into set_, apart from the values read: the getters do not see it, and SafeWriteConfig
// writes nothing else.
void Store::Set(std::string_view key, std::string value) {
  set_[platform::LowerKeepingInvalid(key)] = std::move(value);
}

void Store::Set(std::string_view key, std::vector<std::string> value) {
  set_[platform::LowerKeepingInvalid(key)] = std::move(value);
}

// The flag in the result is true when the name is already taken, so a caller can tell that from
// other failures. Success is false with an empty error.
Store::WriteResult Store::SafeWriteConfig() const {
  if (configPaths_.empty()) {
    return {false, Error::New("missing configuration for 'configPath'")};
  }
  const std::string target = platform::Join(configPaths_[0], configName_ + "." + configType_);
  struct stat st;
  // Unlike the search, this counts a directory of that name as taken too.
  if (stat(target.c_str(), &st) == 0) {
    return {true, platform::Errorf("Config File {} Already Exists", platform::Quote(target))};
  }

  // EEXIST at the open: the name was taken after the test above, or is a dangling link.
  platform::CreateResult res = platform::CreateFile(target, TomlText(set_));
  return {res.nameTaken, std::move(res.err)};
}

}  // namespace frelvo::config
