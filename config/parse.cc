// ParseConfig (byte-order marks, the depth guard, toml++, lower-cased keys) and the last parse.
#include "config/parse.h"

#include <string>

#include "config/parse_error.h"
#include "config/toml_scan.h"
#include "platform/utf8.h"

namespace frelvo::config {

namespace {

std::string_view stripByteOrderMark(std::string_view s) {
  if (s.size() >= 4 && (s.starts_with(std::string_view("\x00\x00\xFE\xFF", 4)) ||
                        s.starts_with(std::string_view("\xFF\xFE\x00\x00", 4)))) {
    return s.substr(4);
  }
  if (s.size() >= 3 && s.starts_with("\xEF\xBB\xBF")) {
    return s.substr(3);
  }
  if (s.size() >= 2 && (s.starts_with("\xFE\xFF") || s.starts_with("\xFF\xFE"))) {
    return s.substr(2);
  }
  return s;
}

bool sourceBefore(const toml::source_position& a, const toml::source_position& b) {
  return a.line < b.line || (a.line == b.line && a.column < b.column);
}

// Keys that differ only in case meet here; the one written later in the file wins.
void place(toml::table& out, std::string key, const toml::source_region& source,
           toml::node&& value) {
  if (auto it = out.find(key); it != out.end()) {
    if (sourceBefore(source.begin, it->first.source().begin)) {
      return;
    }
    out.erase(it);
  }
  out.insert(toml::key(std::move(key), toml::source_region(source)), std::move(value));
}

// Lower-cases the keys of tbl and of the tables below it, but not of tables inside arrays.
toml::table lowerKeys(toml::table&& tbl) {
  toml::table out;
  for (auto&& [k, v] : tbl) {
    if (auto* sub = v.as_table()) {
      place(out, platform::LowerKeepingInvalid(k.str()), k.source(), lowerKeys(std::move(*sub)));
    } else {
      place(out, platform::LowerKeepingInvalid(k.str()), k.source(), std::move(v));
    }
  }
  return out;
}

}  // namespace

std::pair<toml::table, platform::Error> ParseConfig(std::string_view content) {
  std::string_view doc = stripByteOrderMark(content);
  if (size_t over = FindTooDeep(doc); over != std::string_view::npos) {
    Position pos = PositionOf(doc, over);
    return {toml::table(),
            platform::Errorf("While parsing config: ({}, {}): exceeded maximum nesting depth of {}",
                             pos.line, pos.column, kMaxDepth)};
  }
  try {
    return {lowerKeys(toml::parse(doc)), platform::Error()};
  } catch (const toml::parse_error& e) {
    Position pos{e.source().begin.line, e.source().begin.column};
    std::string desc(e.description());
    PointAtRedefinedKey(doc, pos, desc);
    return {toml::table(),
            platform::Errorf("While parsing config: ({}, {}): {}", pos.line, pos.column, desc)};
  }
}

void LastParse::remember(const Source* source) {
  if (source != nullptr && platform::ReadSettled(source->stamp.ctime, source->began)) {
    path_ = source->path;
    stamp_ = source->stamp;
  } else {
    path_.clear();
  }
}

std::pair<std::shared_ptr<const toml::table>, platform::Error> LastParse::Parse(
    std::string content, const Source* source) {
  {
    std::lock_guard lock(mu_);
    if (values_ && content == content_) {
      remember(source);
      return {values_, platform::Error()};
    }
  }
  // Parsed outside the lock: a slow parse holds up no other reader.
  auto [values, err] = ParseConfig(content);
  if (err) {
    return {nullptr, err};
  }
  auto shared = std::make_shared<const toml::table>(std::move(values));
  std::lock_guard lock(mu_);
  content_ = std::move(content);
  values_ = shared;
  remember(source);
  return {shared, platform::Error()};
}

std::shared_ptr<const toml::table> LastParse::Unchanged(const std::string& path,
                                                        const struct stat& st) {
  std::lock_guard lock(mu_);
  if (path_.empty() || path != path_ || !(platform::FileStamp::Of(st) == stamp_)) {
    return nullptr;
  }
  return values_;
}

}  // namespace frelvo::config
