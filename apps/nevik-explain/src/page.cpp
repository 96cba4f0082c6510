/*
 * Turns one analysed run into a single HTML page. PageData walks the Explanation and its trace and
 * builds a JSON object; render_page wraps that object, the style and the script in a fixed HTML
 * shell; write_page puts the result on disk. Each trace record is classified into a lane and a
 * kind, then either becomes an event of its own or is counted in a group. Frame texts collect in
 * one list shared by every attempt, and events refer to them by index, so that list is moved into
 * the result only after the last attempt is built.
 */
#include "page.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "common/json_quote.h"
#include "common/markup_escape.h"
#include "common/trace_format.h"
#include "page_assets.h"
#include "support/digest.h"
#include "support/json_writer.h"
#include "support/os_error.h"
#include "support/redact.h"
#include "support/utf8.h"

namespace vorhal::explain {
namespace {

// The numbers of both enums go into the page's JSON and index laneNames, laneClass and kindClass
// in the page script, so a value may change only together with those arrays. The script also tests
// for kind 1 to mark the broken frame.
enum Lane { kHostLane = 0, kConnectorLane = 1, kStderrLane = 2, kLauncherLane = 3 };
enum Kind { kPlain = 0, kBroken = 1, kReceipt = 2, kPing = 3, kPong = 4, kRejected = 5 };

constexpr std::size_t kLabelBytes = 160;
// This budget is counted per attempt. Once it is used up, further unusual records between the
// edges join the groups as routine ones do, which bounds the size of the page.
constexpr std::size_t kMiddleExact = 2000;  // unusual frames kept exactly between the edges
constexpr std::uint64_t kAroundBreak = 10;  // records kept exactly on each side of the break
constexpr std::size_t kReportEventsShown = 400;
constexpr std::size_t kFindingsShown = 10;
// Compared with what redactText returns to learn whether a whole text was withheld, so it must
// stay equal to that function's replacement text.
constexpr std::string_view kRedacted = "[redacted]";

// Takes three bytes at a time as a 24-bit number and emits four 6-bit characters. The 32 bytes
// make ten full groups and a last one of two bytes (i = 30), so the result is 44 characters ending
// in a single '='.
std::string base64(const std::array<std::uint8_t, 32>& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) |
                            (i + 1 < bytes.size() ? std::uint32_t{bytes[i + 1]} << 8 : 0) |
                            (i + 2 < bytes.size() ? std::uint32_t{bytes[i + 2]} : 0);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// Gives a Content-Security-Policy source expression, with the single quotes the policy syntax
// requires. A browser hashes the exact text between the tags, so `text` must be byte for byte what
// the page embeds.
std::string csp_hash(std::string_view text) {
  Sha256 sha;
  sha.update(text);
  return "'sha256-" + base64(sha.finish()) + "'";
}

std::string html_escape(std::string_view text) {
  return markup::escape(text);
}

// JSON inside <script type="application/json">: nothing in it may end the element or start
// markup, and the line separators some parsers treat as line ends are escaped too.
std::string script_safe(std::string_view json_text) {
  std::string out;
  out.reserve(json_text.size() + json_text.size() / 16);
  for (std::size_t i = 0; i < json_text.size(); ++i) {
    const char c = json_text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      // These escapes are valid only inside JSON strings. That is enough, because JSON's own
      // syntax uses none of these characters, and JSON.parse gives the original text back.
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < json_text.size() && json_text[i + 1] == '\x80' &&
               (json_text[i + 2] == '\xA8' || json_text[i + 2] == '\xA9')) {
      out += json_text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips the other two bytes of the three-byte sequence E2 80 A8 or E2 80 A9, which the
      // escape has replaced.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Any bytes as a valid UTF-8 string (invalid sequences become U+FFFD).
std::string clean(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  // Valid text returns early above. The rest goes through a round trip, quoted as JSON and parsed
  // back, and an empty string is returned should that not yield a string.
  auto value = json::parse(json_quote(bytes));
  return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

// Shortens to at most `limit` bytes without splitting a UTF-8 character: with a limit of 4, "abc"
// followed by a three-byte character is cut back to "abc". `whole` is the size to report when it
// exceeds what is left; passing 0 suppresses that note. The note is added after the cut, so the
// result can be longer than `limit`.
std::string cut(std::string text, std::size_t limit, std::uint64_t whole) {
  if (text.size() > limit) {
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
  }
  if (whole > text.size()) text += " ... (" + std::to_string(whole) + " bytes)";
  return text;
}

// True when a string somewhere in the value is one the report would redact; those are replaced.
bool redact_strings(json::Value& value) {
  bool changed = false;
  if (value.is_string()) {
    if (redactText(value.as_string()) == kRedacted) {
      value = kRedacted;
      changed = true;
    }
  } else if (value.is_array()) {
    // The recursive call stands left of `||` on purpose: the other way round, the first replaced
    // text would stop the walk and leave later ones untouched.
    for (auto& v : value.as_array()) changed = redact_strings(v) || changed;
  } else if (value.is_object()) {
    for (auto& [k, v] : value.as_object()) changed = redact_strings(v) || changed;
  }
  return changed;
}

// A frame as the page shows it: the bytes that crossed, unless a text in it is one the report
// would redact; then its JSON with those texts replaced, or, when it is not JSON, the redacted
// text.
std::string shown_frame(std::string_view payload, std::uint64_t length) {
  // The record's stated length can exceed the payload at hand, so the larger of the two is what
  // the size note reports.
  const std::uint64_t whole = std::max<std::uint64_t>(length, payload.size());
  auto value = json::parse(payload);
  if (value) {
    // With nothing to replace, the original bytes are shown rather than the parsed value written
    // out again, so spacing and member order stay as they crossed.
    if (!redact_strings(*value)) return cut(clean(payload), kPageFrameBytes, whole);
    // The rewritten JSON no longer has the size of the original frame, hence 0 and no size note.
    return cut(json::to_compact(*value), kPageFrameBytes, 0);
  }
  if (redactText(payload) == kRedacted) return std::string(kRedacted);
  return cut(clean(payload), kPageFrameBytes, whole);
}

// The value of `"name":"` in a frame, found without parsing (used for labels of routine frames).
std::string_view member_text(std::string_view frame, std::string_view name) {
  // Matches only compact JSON with no space around the colon, and takes the first match at any
  // depth. In {"type":"host.ping"} the key is found at offset 1 and is 8 bytes long, so the value
  // starts at offset 9. The result is a view into `frame` and must not outlive it.
  std::string key = "\"" + std::string(name) + "\":\"";
  const std::size_t at = frame.find(key);
  if (at == std::string_view::npos) return {};
  std::string_view rest = frame.substr(at + key.size());
  // Ends at the next quote, even an escaped one, and at 120 bytes at most. Without a closing
  // quote, find gives npos and the 120 limit applies.
  return rest.substr(0, std::min<std::size_t>(rest.find('"'), 120));
}

// Starts out in the launcher lane, so records of the launcher, tracer notes and unknown tags need
// not set one.
struct Classified {
  Lane lane = kLauncherLane;
  Kind kind = kPlain;
  bool routine = false;  // an observation or its accepted receipt
  std::string label;
};

// Derives lane, kind and label from the record's tag and, for frames, from members picked out with
// member_text, so that long traces are not parsed in full. What `extra` holds depends on the tag:
// a byte count for frames, a wait status for the launcher's exit.
Classified classify(const TraceRecord& r) {
  Classified c;
  if (r.tag == trace::kHostFrame || r.tag == trace::kConnectorFrame || r.tag == trace::kHostOpen ||
      r.tag == trace::kConnectorOpen) {
    const bool host = r.tag == trace::kHostFrame || r.tag == trace::kHostOpen;
    c.lane = host ? kHostLane : kConnectorLane;
    std::string type(member_text(r.payload, "type"));
    if (r.tag == trace::kHostOpen || r.tag == trace::kConnectorOpen) {
      c.label = "unfinished frame, " + std::to_string(r.extra) + " bytes";
    } else if (type.empty() || !r.payload.starts_with("{")) {
      c.label = "not a message: " + std::string(r.payload.substr(0, 60));
    } else {
      c.label = type;
    }
    if (type == "host.observation.receipt") {
      const std::string_view disposition = member_text(r.payload, "disposition");
      c.kind = disposition == "rejected" ? kRejected : kReceipt;
      // A rejected receipt is not routine: attempt() shows it exactly wherever it falls, while
      // other receipts may be grouped.
      c.routine = disposition != "rejected";
      c.label = "receipt " + std::string(disposition) + " " +
                std::string(member_text(r.payload, "sourceEventId"));
    } else if (type == "connector.observation") {
      c.routine = true;
      c.label = "observation " + std::string(member_text(r.payload, "sourceEventId"));
    } else if (type == "host.ping") {
      c.kind = kPing;
    } else if (type == "connector.pong") {
      c.kind = kPong;
    } else if (type == "connector.status") {
      c.label += " " + std::string(member_text(r.payload, "status"));
    }
  } else if (r.tag == trace::kStderr || r.tag == trace::kStderrTail) {
    c.lane = kStderrLane;
    const std::string_view text = r.payload;
    c.label = "stderr: " + std::string(text.substr(0, std::min<std::size_t>(text.find('\n'), 100)));
  } else if (r.tag == trace::kEof) {
    c.lane = r.payload == "host" ? kHostLane : kConnectorLane;
    c.label = r.payload == "host" ? "the host's input to the connector ended"
                                  : "the connector's output ended";
  } else if (r.tag == trace::kExit) {
    c.label = "launcher ended: " + describe_wait_status(r.extra) +
              (r.payload.empty() ? "" : " - " + r.payload);
  } else if (r.tag == trace::kNote) {
    c.label = "tracer: " + r.payload;
  } else {
    c.label = r.tag;
  }
  // The text is made valid UTF-8 and redacted while whole, before the cut; a cut made first could
  // leave a fragment that redaction no longer recognises.
  c.label = redactText(clean(c.label));
  if (c.label.size() > kLabelBytes) c.label = cut(c.label, kLabelBytes, 0);
  return c;
}

// Nanoseconds to milliseconds: 2,500,000 ns apart gives 2.5. The values are unsigned, so a `to`
// before `from` would wrap to a huge number; it gives 0 instead.
double ms_between(std::uint64_t from, std::uint64_t to) {
  return to > from ? static_cast<double>(to - from) / 1e6 : 0.0;
}

// Reads a limit from the `limits` object of the attempt's first complete host frame. Every path
// after the tag test returns, so later host frames are not consulted, and a first frame without
// the limit means no value.
std::optional<std::uint64_t> limit_of(const TraceAttempt& attempt, std::string_view name) {
  for (const auto& r : attempt.records) {
    if (r.tag != trace::kHostFrame) continue;
    auto value = json::parse(r.payload);
    if (!value || !value->is_object()) return std::nullopt;
    const auto* limits = value->as_object().if_contains("limits");
    if (!limits || !limits->is_object()) return std::nullopt;
    const auto* v = limits->as_object().if_contains(name);
    if (v && v->is_uint64()) return v->as_uint64();
    if (v && v->is_int64()) return static_cast<std::uint64_t>(v->as_int64());
    return std::nullopt;
  }
  return std::nullopt;
}

// Holds a reference to the Explanation, which must outlive it. build() is meant for one call per
// object, since it moves the collected frames out at the end.
class PageData {
 public:
  explicit PageData(const Explanation& e) : e_(e) {}

  json::Object build() {
    json::Object d;
    // The verdict of the program that made the run, when present, takes precedence over the
    // report's status here, for the failure code and in verdict().
    d["status"] = e_.verdict ? std::string(e_.verdict->passed ? "passed" : "failed") : e_.status;
    d["failureCode"] = e_.verdict ? e_.verdict->code : e_.errorCode.value_or("");
    d["verdict"] = clean(verdict());
    d["fixture"] = clean(e_.scenario);
    d["mode"] = e_.mode;
    d["project"] = clean(e_.reportRecord ? e_.reportRecord->project : std::string());
    d["report"] = clean(e_.report);
    std::string evidence = std::to_string(e_.observations) + " observations";
    if (e_.expectedObservations)
      evidence += " of " + std::to_string(*e_.expectedObservations) + " expected";
    d["evidence"] = evidence;
    d["traceFolder"] = e_.traceFolder ? json::Value(clean(*e_.traceFolder)) : json::Value(nullptr);
    d["traceNotice"] =
        e_.traceNotice.empty() ? json::Value(nullptr) : json::Value(clean(e_.traceNotice));
    d["cause"] = e_.cause ? cause() : json::Value(nullptr);
    d["root"] = e_.root ? json::Value("attempt " + std::to_string(e_.root->attempt) + " " +
                                      clean(e_.root->ended) +
                                      " first; the restart after it then failed otherwise")
                        : json::Value(nullptr);
    json::Array notes;
    for (const auto& a : e_.attempts) {
      for (const auto& n : a.notes)
        notes.emplace_back(clean("attempt " + std::to_string(a.number) + ": " + n));
    }
    for (const auto& n : e_.notes) notes.emplace_back(clean(n));
    d["notes"] = std::move(notes);
    json::Array findings;
    for (std::size_t i = 0; i < e_.payloadFindings.size() && i < kFindingsShown; ++i) {
      const auto& f = e_.payloadFindings[i];
      // The parts that identify the finding are joined and redacted together; the message is only
      // made valid UTF-8.
      findings.emplace_back(
          redactText(clean(f.sourceEventId + " (" + f.protocol + ") at " +
                           (f.pointer.empty() ? "the payload" : f.pointer) + ": " + f.keyword)) +
          " - " + clean(f.message));
    }
    if (e_.payloadFindings.size() > kFindingsShown) {
      findings.emplace_back("... and " +
                            std::to_string(e_.payloadFindings.size() - kFindingsShown) +
                            " more (nevik-explain lists them all)");
    }
    d["findings"] = std::move(findings);
    if (e_.replay) {
      json::Array rows;
      for (const auto& r : e_.replay->differences) {
        rows.emplace_back(json::Array{clean(r.item), clean(r.pointer), redactText(clean(r.first)),
                                      redactText(clean(r.replay))});
      }
      d["replay"] = std::move(rows);
    } else {
      d["replay"] = nullptr;
    }
    json::Array attempts;
    if (e_.traceSet) {
      // Trace attempts and their analyses are paired by position, and the loop stops at the
      // shorter list. Every attempt after the first is marked as following a restart.
      for (std::size_t i = 0; i < e_.traceSet->attempts.size() && i < e_.attempts.size(); ++i) {
        attempts.emplace_back(attempt(e_.traceSet->attempts[i], e_.attempts[i], i > 0));
      }
    }
    d["attempts"] = std::move(attempts);
    json::Array events;
    // The report's own event list is used only when there are no analysed attempts to draw.
    if (e_.reportRecord && e_.attempts.empty()) {
      const auto& list = e_.reportRecord->events;
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (i == kReportEventsShown / 2 && list.size() > kReportEventsShown) {
          events.emplace_back(json::Array{
              "...", std::to_string(list.size() - kReportEventsShown) + " events not shown", ""});
          // Jumps over the middle so that the first and last 200 events remain. With 1000 events,
          // indexes 0 to 199 are shown, then a row saying 600 are not shown, then 800 to 999.
          i = list.size() - kReportEventsShown / 2;
        }
        events.emplace_back(json::Array{std::to_string(i + 1), clean(list.label(i)),
                                        clean(list.detail(i).value_or(""))});
      }
    }
    d["reportEvents"] = std::move(events);
    // Must come after the attempts are built, because attempt() fills frames_ and the events hold
    // indexes into it.
    d["frames"] = std::move(frames_);
    return d;
  }

  std::string verdict() const {
    // The verdict of the program that made the run, when it judged the run itself (a check
    // stricter than the report's, a deadline of its own): the page says what the terminal said.
    if (e_.verdict) {
      const Verdict& v = *e_.verdict;
      if (v.passed) return "passed";
      return "failed with " + v.code + (v.cause.empty() ? "" : ": " + v.cause);
    }
    if (e_.status == "passed") return "passed";
    return "failed with " + e_.errorCode.value_or("no code") +
           (e_.message.empty() ? "" : ": " + e_.message);
  }

 private:
  // Call only when e_.cause is set. Record number 0 means the cause has no place in the trace, and
  // "where" is then left out, which the page script takes as nothing to show.
  json::Value cause() {
    const Cause& c = *e_.cause;
    json::Object o{{"rule", clean(c.rule)},
                   {"code", clean(c.code)},
                   {"explanation", clean(c.explanation)},
                   {"hostReason", clean(c.sessionText)}};
    if (c.record != 0) {
      o["where"] = "attempt " + std::to_string(c.attempt) + ", trace record " +
                   std::to_string(c.record) + ", " + std::to_string(static_cast<long>(c.atMs)) +
                   " ms after the attempt began";
    }
    o["frame"] =
        c.frame.empty() ? json::Value(nullptr) : json::Value(shown_frame(c.frame, c.frame.size()));
    return o;
  }

  // Returns the index of the stored text. The list is shared by all attempts, so an index is
  // unique within the page, not within an attempt.
  std::int64_t add_frame(std::string text) {
    frames_.emplace_back(std::move(text));
    return static_cast<std::int64_t>(frames_.size() - 1);
  }

  // Walks the records once in order. A record worth showing becomes [lane, ms, label, frame index,
  // kind]; the others are counted into the open group, which becomes [from, to, host count,
  // connector count, first label, last label]. The page script reads both arrays by position, so
  // their order is fixed.
  json::Object attempt(const TraceAttempt& t, const AttemptAnalysis& a, bool restarted) {
    json::Object o{{"number", a.number},
                   {"session", clean(a.sessionId)},
                   {"ended", clean(a.ended)},
                   {"restartBefore", restarted}};
    o["launcher"] = a.launcherWaitStatus
                        ? describe_wait_status(*a.launcherWaitStatus) +
                              (a.verdict.empty() ? "" : ": " + redactText(clean(a.verdict)))
                        : std::string("stopped by the host (no exit recorded)");
    json::Array notes;
    for (const auto& n : a.notes) notes.emplace_back(clean(n));
    o["notes"] = std::move(notes);
    const auto& records = t.records;
    const std::uint64_t start = records.empty() ? 0 : records.front().time_ns;
    // The sequence number of the record that broke a rule, taken only from a cause that belongs to
    // this attempt; 0 stands for none.
    const std::uint64_t broken = a.cause && a.cause->attempt == a.number ? a.cause->record : 0;
    json::Array events, groups;
    std::size_t middle_exact = 0;
    std::uint64_t ping_ns = 0;
    struct Group {
      double from = 0, to = 0;
      std::uint64_t host = 0, connector = 0;
      std::string first, last;
    };
    std::optional<Group> group;
    // Safe to call with no group open. It runs before each exact event and after the loop, so a
    // group never spans an exact event and the last one is not lost.
    auto close_group = [&] {
      if (!group) return;
      groups.emplace_back(json::Array{group->from, group->to, group->host, group->connector,
                                      redactText(clean(group->first)),
                                      redactText(clean(group->last))});
      group.reset();
    };
    for (std::size_t i = 0; i < records.size(); ++i) {
      const TraceRecord& r = records[i];
      if (r.tag == trace::kConnectorClose || r.tag == trace::kHostClose) continue;
      const Classified c = classify(r);
      const double at = ms_between(start, r.time_ns);
      // Counted by position in the record list. Of 1000 records, 0 to 149 and 850 to 999 are
      // edges; an attempt of 300 records or fewer is all edge.
      const bool edge = i < kPageEdgeFrames || i + kPageEdgeFrames >= records.size();
      // The margin is added on both sides rather than subtracted, because the numbers are unsigned
      // and a break at record 5 would wrap below zero. A break at 500 keeps 490 to 510.
      const bool near_break =
          broken != 0 && r.sequence + kAroundBreak >= broken && r.sequence <= broken + kAroundBreak;
      bool exact = edge || near_break || r.sequence == broken || c.kind == kRejected;
      if (!exact && !c.routine && middle_exact < kMiddleExact) {
        exact = true;
        ++middle_exact;
      }
      if (!exact) {
        // A full group is closed and a new one started, so a long routine stretch becomes several
        // boxes of at most kPageGroupFrames frames instead of one.
        if (!group || group->host + group->connector >= kPageGroupFrames) {
          close_group();
          group = Group{at, at, 0, 0, c.label, c.label};
        }
        group->to = at;
        group->last = c.label;
        ++(c.lane == kHostLane ? group->host : group->connector);
        continue;
      }
      close_group();
      // Being the broken frame overrides the record's own kind for display; the ping and pong
      // handling below still uses c.kind.
      Kind kind = r.sequence == broken ? kBroken : c.kind;
      std::string label = c.label;
      if (c.kind == kPing) ping_ns = r.time_ns;
      // Zero means no ping is waiting. It is reset after a match, so a second pong without a new
      // ping gets no time.
      if (c.kind == kPong && ping_ns != 0) {
        label += " (" + std::to_string(static_cast<long>(ms_between(ping_ns, r.time_ns))) +
                 " ms after the ping)";
        ping_ns = 0;
      }
      if (kind == kBroken && e_.cause) label += " - breaks \"" + clean(e_.cause->rule) + "\"";
      // An index of -1 means there is no text to open; it stays so for the end of a stream, and
      // the page script shows an empty detail for it.
      std::int64_t frame = -1;
      if (r.tag == trace::kStderr || r.tag == trace::kStderrTail) {
        std::string lines;
        std::string_view rest = r.payload;
        // Redacts standard error line by line, so that one withheld line does not hide the rest.
        // For "ab\ncd" the first pass removes three bytes and the second two, the min() keeping
        // remove_prefix within a last line that has no newline.
        while (!rest.empty()) {
          const std::size_t end = std::min(rest.find('\n'), rest.size());
          lines += redactText(clean(rest.substr(0, end))) + "\n";
          rest.remove_prefix(std::min(end + 1, rest.size()));
        }
        frame = add_frame(cut(std::move(lines), kPageFrameBytes, 0));
      } else if (c.lane == kHostLane || c.lane == kConnectorLane) {
        if (r.tag != trace::kEof) frame = add_frame(shown_frame(r.payload, r.extra));
      } else {
        // Launcher and tracer records have no frame, so a click shows their label, already cleaned
        // and redacted by classify().
        frame = add_frame(c.label);
      }
      events.emplace_back(
          json::Array{static_cast<int>(c.lane), at, label, frame, static_cast<int>(kind)});
    }
    close_group();
    const double duration = records.empty() ? 0 : ms_between(start, records.back().time_ns);
    o["durationMs"] = duration;
    o["events"] = std::move(events);
    o["groups"] = std::move(groups);
    o["deadline"] = deadline(t, a, start);
    return o;
  }

  // Where a timeout ended the attempt: the phase, when its wait began and its limit.
  json::Value deadline(const TraceAttempt& t, const AttemptAnalysis& a, std::uint64_t start) {
    using supervisor::BrokenRule;
    if (!a.cause) return nullptr;
    const BrokenRule rule = a.cause->brokenRule;
    std::string_view limit_name;
    switch (rule) {
      case BrokenRule::kHelloDeadline:
        limit_name = "startupTimeoutMs";
        break;
      case BrokenRule::kPongDeadline:
        limit_name = "healthTimeoutMs";
        break;
      case BrokenRule::kExitDeadline:
      case BrokenRule::kStopDeadline:
        limit_name = "shutdownGraceMs";
        break;
      default:
        return nullptr;  // not a deadline
    }
    // Each match overwrites `from`, so the wait is taken to begin at the last matching message,
    // such as the latest ping. Zero means none was found.
    std::uint64_t from = 0;
    for (const auto& r : t.records) {
      const bool frame = r.tag == trace::kHostFrame || r.tag == trace::kConnectorFrame;
      if (!frame) continue;
      const std::string_view type = member_text(r.payload, "type");
      if (rule == BrokenRule::kHelloDeadline && type == "host.initialize") from = r.time_ns;
      if (rule == BrokenRule::kPongDeadline && type == "host.ping") from = r.time_ns;
      if (rule == BrokenRule::kExitDeadline && type == "connector.status" &&
          member_text(r.payload, "status") == "stopped") {
        from = r.time_ns;
      }
      if (rule == BrokenRule::kStopDeadline) from = r.time_ns;  // the last message either way
    }
    const auto limit = limit_of(t, std::string(limit_name));
    // Both ends are needed to draw the band; without a start or a limit the page gets null and
    // draws none. A ping at 12000 ms with a limit of 5000 gives a band from 12000 to 17000.
    if (from == 0 || !limit) return nullptr;
    return json::Object{{"phase", std::string(supervisor::rule_row(rule).name)},
                        {"fromMs", ms_between(start, from)},
                        {"limitMs", *limit}};
  }

  const Explanation& e_;
  json::Array frames_;
};

}  // namespace

std::string render_page(const Explanation& e) {
  PageData data(e);
  json::Object d = data.build();
  const bool passed = e.verdict ? e.verdict->passed : e.status == "passed";
  const std::string title = (passed ? "Passed" : "Failed") + std::string(": ") + e.scenario + " (" +
                            e.mode + ") - nevik run";
  // The hashes are computed from the same constants that are embedded below, so an edit to the
  // style or script needs no hash updated by hand. Anything inserted between those tags and the
  // constants would make the browser refuse them.
  const std::string csp = "default-src 'none'; script-src " + csp_hash(kPageScript) +
                          "; style-src " + csp_hash(kPageStyle) +
                          "; img-src 'none'; connect-src 'none'; font-src 'none'; "
                          "form-action 'none'; base-uri 'none'; frame-src 'none'";
  std::string page;
  page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  // The policy is the page's own text (no quote or markup character of the attribute in it).
  page += "<meta http-equiv=\"Content-Security-Policy\" content=\"" + csp + "\">\n";
  page += "<meta name=\"referrer\" content=\"no-referrer\">\n";
  page += "<title>" + html_escape(clean(title)) + "</title>\n";
  page += "<style>" + std::string(kPageStyle) + "</style>\n</head>\n<body>\n";
  page += "<main id=\"main\"></main>\n<pre id=\"detail\" hidden></pre>\n";
  // The data block must precede the script, which runs as soon as it is parsed and looks up
  // "run-data", "main" and "detail" at once.
  page += "<script type=\"application/json\" id=\"run-data\">" +
          script_safe(json::to_compact(json::Value(std::move(d)))) + "</script>\n";
  page += "<script>" + std::string(kPageScript) + "</script>\n</body>\n</html>\n";
  return page;
}

// Returns nullopt on success. The page is rendered in full before the file is opened, since
// opening empties an existing file.
std::optional<std::string> write_page(const Explanation& e, const std::string& path) {
  const std::string page = render_page(e);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return "cannot write the page " + path + ": " + os_error_text(errno);
  std::string_view rest = page;
  while (!rest.empty()) {
    // write may accept only part of the data, so the loop drops what was taken and goes on. An
    // interrupted call is repeated, and a return of 0 counts as failure, which keeps the loop from
    // spinning.
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved first because close may overwrite it.
      const int error = errno;
      ::close(fd);
      return "cannot write the page " + path + ": " + os_error_text(error);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a write error only at close, so its result counts as well.
  if (::close(fd) != 0) return "cannot write the page " + path + ": " + os_error_text(errno);
  return std::nullopt;
}

}  // namespace vorhal::explain
