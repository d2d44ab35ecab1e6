// The start keys' table: each key's parse and how its bad value is reported.
#include "config/start_keys.h"

#include <cstdint>
#include <string_view>

#include "config/config.h"
#include "config/duration.h"
#include "config/key_values.h"
#include "config/signal_name.h"
#include "listen/listen.h"
#include "platform/log.h"
#include "platform/quote.h"
#include "platform/utf8.h"

namespace frelvo::config {

namespace {

platform::Error parseListen(const toml::node& value, StartKeys& keys) {
  auto add = [](const std::string& entry, std::vector<std::string>& out) {
    out.push_back(entry);
    return platform::Error();
  };
  if (auto err = StringArray(&value, "listen", keys.listen, add)) {
    return err;
  }
  // Every entry is an address before anything starts, so that the proxy's
  // default target below can tell the TCP ones.
  for (const std::string& entry : keys.listen) {
    if (auto err = listen::ParseAddress(entry).second) {
      return err;
    }
  }
  return platform::Error();
}

platform::Error parseStopSignal(const toml::node& value, StartKeys& keys) {
  if (const auto* str = value.as_string()) {
    std::optional<int> sig = ParseSignal(str->get());
    if (!sig) {
      return platform::Errorf("stopSignal: unknown signal {}", platform::Quote(str->get()));
    }
    keys.stopSignal = *sig;
    return platform::Error();
  }
  if (const auto* num = value.as_integer()) {
    if (num->get() < 1 || num->get() > 64) {
      return platform::Errorf("stopSignal: unknown signal {}", num->get());
    }
    keys.stopSignal = static_cast<int>(num->get());
    return platform::Error();
  }
  return platform::Errorf("stopSignal: want a signal name or number, got {}", TypeName(value));
}

platform::Error parseStopTimeout(const toml::node& value, StartKeys& keys) {
  if (const auto* num = value.as_integer()) {
    if (num->get() < 0) {
      return platform::Errorf("stopTimeout: negative duration {}", num->get());
    }
    keys.stopTimeout = std::chrono::milliseconds(num->get());
    return platform::Error();
  }
  const auto* str = value.as_string();
  if (str == nullptr) {
    return platform::Errorf(
        "stopTimeout: want a duration string or an integer of milliseconds, got {}",
        TypeName(value));
  }
  std::optional<std::chrono::nanoseconds> d = ParseDuration(str->get());
  if (!d) {
    return platform::Errorf("stopTimeout: invalid duration {}", platform::Quote(str->get()));
  }
  if (d->count() < 0) {
    return platform::Errorf("stopTimeout: negative duration {}", platform::Quote(str->get()));
  }
  // Waits are counted in milliseconds: a part of one counts as a whole.
  keys.stopTimeout = std::chrono::ceil<std::chrono::milliseconds>(*d);
  return platform::Error();
}

// The shortest poll interval: a scan of a large tree takes tens of
// milliseconds, and a shorter interval would keep a core busy.
constexpr std::chrono::milliseconds kMinPoll{50};

platform::Error parsePoll(const toml::node& value, StartKeys& keys) {
  std::chrono::nanoseconds interval;
  std::string shown;
  if (const auto* ms = value.as_integer()) {
    const int64_t v = ms->get();
    shown = fmt::format("{} (milliseconds)", v);
    if (v > INT64_MAX / 1'000'000) {
      return platform::Errorf("poll: {} is out of range", shown);
    }
    interval = std::chrono::milliseconds(v);
  } else if (const auto* str = value.as_string()) {
    std::optional<std::chrono::nanoseconds> d = ParseDuration(str->get());
    if (!d) {
      return platform::Errorf("poll: invalid duration {}", platform::Quote(str->get()));
    }
    interval = *d;
    shown = platform::Quote(str->get());
  } else {
    return platform::Errorf("poll: want milliseconds or a duration string, got {}",
                            TypeName(value));
  }
  if (interval < kMinPoll) {
    return platform::Errorf("poll: {} is below the minimum of 50ms", shown);
  }
  keys.poll = interval;
  return platform::Error();
}

platform::Error boolKey(const toml::node& value, std::string_view key, bool& out) {
  const auto* b = value.as_boolean();
  if (b == nullptr) {
    return platform::Errorf("{}: want a boolean, got {}", key, TypeName(value));
  }
  out = b->get();
  return platform::Error();
}

platform::Error parseCoalesce(const toml::node& value, StartKeys& keys) {
  return boolKey(value, "coalesce", keys.coalesce);
}

platform::Error stringKey(const toml::node& value, std::string_view key, std::string& out) {
  const auto* str = value.as_string();
  if (str == nullptr) {
    return platform::Errorf("{}: want a string, got {}", key, TypeName(value));
  }
  out = str->get();
  return platform::Error();
}

platform::Error parseEnvFile(const toml::node& value, StartKeys& keys) {
  return stringKey(value, "envFile", keys.envFile);
}

platform::Error parseProxy(const toml::node& value, StartKeys& keys) {
  return stringKey(value, "proxy", keys.proxy);
}

// Read only with the proxy on: without it the key means nothing.
platform::Error parseProxyTarget(const toml::node& value, StartKeys& keys) {
  if (keys.proxy.empty()) {
    return platform::Error();
  }
  if (auto err = stringKey(value, "proxyTarget", keys.proxyTarget)) {
    return err;
  }
  if (keys.proxyTarget.empty()) {
    return platform::Error();
  }
  return listen::ParseAddress(keys.proxyTarget).second;
}

platform::Error parseShell(const toml::node& value, StartKeys& keys) {
  if (auto err = stringKey(value, "shell", keys.shell)) {
    return err;
  }
  // An empty name would fail every build and start alike; say so once, at start.
  if (keys.shell.empty()) {
    return platform::Error::New("shell: want a program name or path, got an empty string");
  }
  return platform::Error();
}

platform::Error parseProgramExit(const toml::node& value, StartKeys& keys) {
  std::string text;
  if (auto err = stringKey(value, "programExit", text)) {
    return err;
  }
  if (text == "report") {
    keys.programExit = ProgramExit::kReport;
  } else if (text == "restart") {
    keys.programExit = ProgramExit::kRestart;
  } else {
    return platform::Errorf(R"(programExit: want "report" or "restart", got {})",
                            platform::Quote(text));
  }
  return platform::Error();
}

platform::Error parseGitignore(const toml::node& value, StartKeys& keys) {
  return boolKey(value, "gitignore", keys.gitignore);
}

platform::Error parseClearScreen(const toml::node& value, StartKeys& keys) {
  return boolKey(value, "clearScreen", keys.clearScreen);
}

struct KeyRow {
  std::string_view name;
  bool readConfigLine;  // as BadStartKey
  platform::Error (*parse)(const toml::node& value, StartKeys& keys);
};

// Every start key, in the order its errors are reported; a parse runs only
// for a key the file sets, and may read the fields of the rows above it.
constexpr KeyRow kKeys[] = {
    {"listen", false, parseListen},
    {"stopSignal", true, parseStopSignal},
    {"stopTimeout", true, parseStopTimeout},
    {"envFile", true, parseEnvFile},
    {"poll", true, parsePoll},
    {"coalesce", true, parseCoalesce},
    {"proxy", false, parseProxy},
    {"proxyTarget", false, parseProxyTarget},
    {"shell", true, parseShell},
    {"programExit", true, parseProgramExit},
    {"gitignore", true, parseGitignore},
    {"clearScreen", true, parseClearScreen},
};

// The proxy's target when proxyTarget leaves it open: the first TCP entry of listen.
platform::Error defaultProxyTarget(StartKeys& keys) {
  if (keys.proxy.empty() || !keys.proxyTarget.empty()) {
    return platform::Error();
  }
  for (const std::string& entry : keys.listen) {
    if (listen::ParseAddress(entry).first.kind == listen::Address::Kind::kTcp) {
      keys.proxyTarget = entry;
      return platform::Error();
    }
  }
  return platform::Error::New("proxyTarget: required when listen has no TCP entry");
}

}  // namespace

std::pair<StartKeys, BadStartKey> ParseStartKeys(const toml::table& doc) {
  StartKeys keys;
  for (const KeyRow& row : kKeys) {
    const toml::node* value = doc.get(platform::LowerKeepingInvalid(row.name));
    if (value == nullptr) {
      continue;
    }
    if (auto err = row.parse(*value, keys)) {
      return {StartKeys(), BadStartKey{err, row.readConfigLine}};
    }
  }
  if (auto err = defaultProxyTarget(keys)) {
    return {StartKeys(), BadStartKey{err, false}};
  }
  return {std::move(keys), BadStartKey()};
}

void ExitForBadStartKey(const BadStartKey& bad) {
  if (bad.readConfigLine) {
    ReadConfigFatal(bad.err);
  }
  platform::Fatal(bad.err.text());
}

}  // namespace frelvo::config
