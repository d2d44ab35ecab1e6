// The reload script, its injection into pages, the overlay and the event frames.
#include "proxy/page.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace frelvo::proxy {

namespace {

// Each event name maps to its handler in the table "on"; a new event is one more entry.
constexpr std::string_view kScript =
    "<script>/* frelvo: reload on restart, build errors above the page */(function(){"
    "if(window.__frelvo)return;var boot=null;"
    "var es=window.__frelvo=new EventSource(\"/__frelvo/events\");"
    "var on={"
    "hello:function(e){if(boot!==null&&boot!==e.data){es.close();location.reload();}"
    "boot=e.data;},"
    "reload:function(){es.close();location.reload();},"
    "build:function(e){var d=document.getElementById(\"__frelvo_overlay\");"
    "if(!d){d=document.createElement(\"div\");d.id=\"__frelvo_overlay\";d.setAttribute(\"style\","
    "\"position:fixed;inset:0;z-index:2147483647;overflow:auto;margin:0;padding:16px 20px;"
    "background:rgba(20,20,24,.95);color:#eee;font:13px/1.5 monospace;white-space:pre-wrap\");"
    "document.documentElement.appendChild(d);}d.innerHTML=e.data;}"
    "};Object.keys(on).forEach(function(k){es.addEventListener(k,on[k]);});})();</script>";

// Its own tag, after the reload script, on that script's event stream: a
// "css" event fetches every stylesheet link again under a fresh query, and
// drops the old link only once the new one has loaded (or failed), so the
// page never shows unstyled and keeps its scroll position and input.
constexpr std::string_view kStyleScript =
    "<script>/* frelvo: stylesheets swapped in place */(function(es){"
    "if(!es||es.__frelvoCss)return;es.__frelvoCss=1;"
    "es.addEventListener(\"css\",function(){"
    "var ls=document.querySelectorAll(\"link[rel~=stylesheet][href]\");"
    "for(var i=0;i<ls.length;i++)(function(old){var n=old.cloneNode();var u=new URL(old.href);"
    "u.searchParams.set(\"__frelvo\",Date.now());n.href=u.href;"
    "n.onload=n.onerror=function(){old.remove();};old.after(n);})(ls[i]);});"
    "})(window.__frelvo);</script>";

const std::string& scriptTag() {
  static const std::string tag = std::string(kScript) + std::string(kStyleScript);
  return tag;
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// The q parameter of one Accept element, 1 when absent; quality values have
// at most three decimals, so they are compared in thousandths.
int quality(std::string_view params) {
  size_t pos = 0;
  while (pos < params.size()) {
    size_t end = params.find(';', pos);
    std::string_view p = trim(params.substr(pos, end == std::string_view::npos ? end : end - pos));
    if (p.size() > 2 && lower(p[0]) == 'q' && p[1] == '=') {
      std::string_view v = p.substr(2);
      int whole = v.empty() || v[0] != '1' ? 0 : 1000;
      int frac = 0;
      size_t dot = v.find('.');
      if (dot != std::string_view::npos) {
        std::string_view digits = v.substr(dot + 1, 3);
        (void)std::from_chars(digits.data(), digits.data() + digits.size(), frac);
        for (size_t i = digits.size(); i < 3; ++i) {
          frac *= 10;
        }
      }
      return whole != 0 ? 1000 : frac;
    }
    if (end == std::string_view::npos) {
      break;
    }
    pos = end + 1;
  }
  return 1000;
}

void escapeInto(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
}

// The length of the "file:line" that opens a compiler error line, as in
// "./main.go:12:2: msg" or "main.go:7: msg"; 0 when line is no such line.
size_t locationLength(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos ||
      line.substr(0, colon).find_first_of(" \t") != std::string_view::npos) {
    return 0;
  }
  size_t digits = colon + 1;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') {
    ++digits;
  }
  if (digits == colon + 1 || digits >= line.size() || line[digits] != ':') {
    return 0;
  }
  return digits;
}

// What a terminal shows of one line: a carriage return goes back to its
// start, and what follows writes over it character by character, so
// progress output ("10%\r100%") shows its last state.
std::string lastState(std::string_view line) {
  if (line.find('\r') == std::string_view::npos) {
    return std::string(line);
  }
  std::vector<std::string_view> cells;  // one UTF-8 sequence each
  size_t column = 0;
  for (size_t i = 0; i < line.size();) {
    if (line[i] == '\r') {
      column = 0;
      ++i;
      continue;
    }
    size_t len = 1;
    while (i + len < line.size() && (static_cast<unsigned char>(line[i + len]) & 0xC0) == 0x80) {
      ++len;
    }
    if (column < cells.size()) {
      cells[column] = line.substr(i, len);
    } else {
      cells.push_back(line.substr(i, len));
    }
    ++column;
    i += len;
  }
  std::string out;
  for (auto c : cells) {
    out += c;
  }
  return out;
}

}  // namespace

std::string_view ScriptTag() {
  return scriptTag();
}

bool PrefersHtml(std::string_view accept) {
  int html = -1;
  int best = -1;
  size_t pos = 0;
  while (pos <= accept.size()) {
    size_t end = accept.find(',', pos);
    std::string_view item = accept.substr(pos, end == std::string_view::npos ? end : end - pos);
    size_t semi = item.find(';');
    std::string_view type = trim(item.substr(0, semi));
    if (!type.empty()) {
      int q = semi == std::string_view::npos ? 1000 : quality(item.substr(semi + 1));
      if (equalFold(type, "text/html") || equalFold(type, "application/xhtml+xml")) {
        html = std::max(html, q);
      }
      best = std::max(best, q);
    }
    if (end == std::string_view::npos) {
      break;
    }
    pos = end + 1;
  }
  return html > 0 && html >= best;
}

void Injector::Feed(std::string_view piece, std::string& out) {
  constexpr std::string_view kClose = "</body>";
  // What was kept back comes first; with nothing kept the piece is read in place.
  std::string joined;
  std::string_view all = piece;
  if (!held_.empty()) {
    joined.swap(held_);
    joined += piece;
    all = joined;
  }
  // The last whole "</body>" decides; only one whose tail may still be kept counts.
  // Only a '<' can start one, so the search goes from '<' to '<' (memrchr).
  size_t keepFrom = all.size();
  for (size_t i = all.rfind('<'); i != std::string_view::npos;
       i = i == 0 ? std::string_view::npos : all.rfind('<', i - 1)) {
    if (all.size() - i >= kClose.size() && equalFold(all.substr(i, kClose.size()), kClose)) {
      if (all.size() - i - kClose.size() <= kHeldTail) {
        keepFrom = i;
      }
      break;
    }
  }
  if (keepFrom == all.size()) {
    // No candidate: only a partial "</body" at the end waits for more.
    for (size_t n = std::min(all.size(), kClose.size() - 1); n > 0; --n) {
      if (equalFold(all.substr(all.size() - n), kClose.substr(0, n))) {
        keepFrom = all.size() - n;
        break;
      }
    }
  }
  out += all.substr(0, keepFrom);
  held_.assign(all.substr(keepFrom));
}

void Injector::Finish(std::string& out) {
  if (held_.size() >= 7) {  // a whole "</body>"
    out += scriptTag();
    out += held_;
  } else {
    out += held_;
    out += scriptTag();
  }
  held_.clear();
}

void InjectScript(std::string& html) {
  Injector injector;
  std::string out;
  injector.Feed(html, out);
  injector.Finish(out);
  html = std::move(out);
}

std::string OverlayHtml(std::string_view output) {
  std::string out =
      "<div style=\"font-weight:bold;color:#ff6b6b;margin-bottom:10px\">"
      "frelvo: the build failed</div>";
  size_t pos = 0;
  while (pos < output.size()) {
    size_t end = output.find('\n', pos);
    const std::string shown = lastState(
        output.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    const std::string_view line = shown;
    if (size_t loc = locationLength(line); loc > 0) {
      out += "<b style=\"color:#ffd479\">";
      escapeInto(out, line.substr(0, loc));
      out += "</b>";
      escapeInto(out, line.substr(loc));
    } else {
      escapeInto(out, line);
    }
    if (end == std::string_view::npos) {
      break;
    }
    out += '\n';
    pos = end + 1;
  }
  return out;
}

std::string EventFrame(std::string_view name, std::string_view text) {
  std::string out = "event: ";
  out += name;
  out += '\n';
  // CR, LF and CRLF each end a line of the stream: split on all three, so
  // that no text can end this event or start another.
  size_t pos = 0;
  for (;;) {
    size_t end = text.find_first_of("\r\n", pos);
    out += "data: ";
    out += text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    out += '\n';
    if (end == std::string_view::npos) {
      break;
    }
    pos = end + (text.substr(end, 2) == "\r\n" ? 2 : 1);
  }
  out += '\n';
  return out;
}

std::string BadGatewayPage(std::string_view target) {
  std::string out =
      "<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title></head><body>\n"
      "<p>frelvo: no program answers on ";
  escapeInto(out, target);
  out += " yet. This page reloads when it does.</p>\n";
  out += scriptTag();
  out += "\n</body></html>\n";
  return out;
}

}  // namespace frelvo::proxy
