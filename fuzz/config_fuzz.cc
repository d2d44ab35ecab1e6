// Fuzzes the configuration store below the fatal exit: arbitrary file bytes
// are parsed, converted, written back through the safe writer and read again.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "config/parse.h"
#include "config/store.h"

namespace {

using frelvo::config::ParseConfig;
using frelvo::config::Store;

std::string readDir, writeDir;

[[noreturn]] void fail(const std::string& what) {
  fprintf(stderr, "property broken: %s\n", what.c_str());
  abort();
}

std::string makeDir() {
  // tmpfs keeps the writer's fsync cheap. libFuzzer may end the process
  // without running exit handlers, so a caller can name a directory it cleans.
  const char* base = getenv("FRELVO_FUZZ_TMPDIR");
  if (base == nullptr || *base == '\0') {
    base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  }
  std::string tmpl = std::string(base) + "/frelvo-fuzz-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    fail("mkdtemp");
  }
  return tmpl;
}

void writeFile(const std::string& path, std::string_view data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    fail("writing the fuzz input");
  }
  close(fd);
}

Store storeFor(const std::string& dir) {
  Store s;
  s.SetConfigName(".frelvo");
  s.SetConfigType("toml");
  s.AddConfigPath(dir);
  return s;
}

// "While parsing config: (L, C): " with L and C counted from 1.
bool wellFormedParseError(const std::string& text) {
  static constexpr std::string_view kFrame = "While parsing config: (";
  if (text.compare(0, kFrame.size(), kFrame) != 0) {
    return false;
  }
  size_t i = kFrame.size();
  auto number = [&] {
    size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      ++i;
    }
    return i > start && text[start] != '0';
  };
  if (!number() || text.compare(i, 2, ", ") != 0) {
    return false;
  }
  i += 2;
  return number() && text.compare(i, 3, "): ") == 0;
}

void removeFiles() {
  unlink((readDir + "/.frelvo.toml").c_str());
  unlink((writeDir + "/.frelvo.toml").c_str());
  rmdir(readDir.c_str());
  rmdir(writeDir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  readDir = makeDir();
  writeDir = makeDir();
  atexit(removeFiles);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  auto [table, parseErr] = ParseConfig(in);
  if (parseErr && !wellFormedParseError(parseErr.text())) {
    fail("parse error outside its frame: " + parseErr.text());
  }

  writeFile(readDir + "/.frelvo.toml", in);
  Store s = storeFor(readDir);
  auto err = s.ReadInConfig();
  if (err.text() != parseErr.text() || static_cast<bool>(err) != static_cast<bool>(parseErr)) {
    fail("reading the file and parsing its bytes disagree: " + err.text());
  }
  if (err) {
    return 0;
  }

  const char* keys[] = {"buildCmd", "runCmd", "projectDir"};
  std::vector<std::string> values;
  for (const char* k : keys) {
    std::string v = s.GetString(k);
    std::string lowerKey(k), upperKey(k);
    for (char& c : lowerKey) {
      c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    for (char& c : upperKey) {
      c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    if (s.GetString(lowerKey) != v || s.GetString(upperKey) != v) {
      fail(std::string("lookup depends on the key's case: ") + k);
    }
    values.push_back(v);
  }
  // A float reads as the shortest digits that give the same double back, with no exponent.
  for (auto&& [key, node] : table) {
    if (const auto* f = node.as_floating_point()) {
      const double v = f->get();
      const std::string text = s.GetString(key.str());
      if (std::isnan(v) || std::isinf(v)) {
        if (text != (std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf")) {
          fail("special float as " + text);
        }
        continue;
      }
      if (text.find_first_of("eE") != std::string::npos) {
        fail("float written with an exponent: " + text);
      }
      if (strtod(text.c_str(), nullptr) != v) {
        fail("float does not read back: " + text);
      }
      const size_t first = text.find_first_not_of("-0.");
      const size_t last = text.find_last_not_of("0.");
      size_t significant = 0;
      for (size_t i = first; first != std::string::npos && i <= last; ++i) {
        significant += text[i] != '.';
      }
      if (significant > 17) {
        fail("float with more digits than a double needs: " + text);
      }
    }
  }

  std::vector<std::string> excludes = s.GetStringSlice("excludeDir");
  (void)s.GetStringSlice("buildCmd");

  // What the reader gave, written by the safe writer, reads back unchanged.
  Store w = storeFor(writeDir);
  for (size_t i = 0; i < values.size(); ++i) {
    w.Set(keys[i], values[i]);
  }
  w.Set("excludeDir", excludes);
  unlink((writeDir + "/.frelvo.toml").c_str());
  if (auto res = w.SafeWriteConfig(); res.err) {
    fail("safe write failed: " + res.err.text());
  }
  Store r = storeFor(writeDir);
  if (auto rerr = r.ReadInConfig()) {
    fail("the written file does not parse: " + rerr.text());
  }
  for (size_t i = 0; i < values.size(); ++i) {
    if (r.GetString(keys[i]) != values[i]) {
      fail(std::string("written value reads back differently: ") + keys[i]);
    }
  }
  if (r.GetStringSlice("excludeDir") != excludes) {
    fail("written list reads back differently");
  }
  return 0;
}
