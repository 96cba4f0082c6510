// The timeline page's own style and script. The page's Content-Security-Policy allows exactly
// these two by their SHA-256, so they are the only code and style that can run in it. The script
// reads the run's data from the JSON block and builds the page with textContent alone.
#pragma once

#include <string_view>

namespace vorhal::explain {

// The script refers to these class names and ids, so they change together. Lanes are 26px high
// here and laneHeight is 26 in the script; the two must agree or marks leave their lanes. A mark
// carries a lane class and perhaps a kind class; both rules weigh the same, so the later one wins.
// That is why a receipt in the host lane takes the receipt colour, and why .ev.broken stands last.
// Connector marks use the plain .ev colour. The body's bottom margin of 40vh leaves room to scroll
// content clear of the fixed detail panel, at most 38vh high.
inline constexpr std::string_view kPageStyle = R"css(
body{font:14px/1.4 system-ui,sans-serif;margin:0 0 40vh 0;color:#1b1b1b;background:#fff}
main{padding:12px 20px}
h1{font-size:20px;margin:8px 0}h1.pass{color:#176b25}h1.fail{color:#a11b1b}
h2{font-size:16px;margin:18px 0 6px}h3{font-size:14px;margin:10px 0 4px}
dl{display:grid;grid-template-columns:max-content auto;gap:2px 12px;margin:0}dt{font-weight:600}
dd{margin:0;word-break:break-all}
.notice{background:#fff6d6;border-left:4px solid #c99a00;padding:4px 8px}
.cause{border-left:4px solid #a11b1b;padding:2px 10px;background:#fdf1f1}
.root{border-left:4px solid #c96a00;padding:2px 10px;background:#fff4e8}
pre{white-space:pre-wrap;word-break:break-all;background:#f4f4f4;padding:6px;margin:4px 0;max-height:40vh;overflow:auto}
.timeline{position:relative;margin:6px 48px 4px 110px;border-left:1px solid #999;border-right:1px solid #999}
.lane{position:absolute;left:0;right:0;height:26px;border-bottom:1px dotted #ccc}
.lanelabel{position:absolute;left:-108px;width:100px;text-align:right;font-size:12px;color:#555}
.ev{position:absolute;width:7px;height:18px;margin-left:-3px;border-radius:2px;background:#4a78c2;cursor:pointer}
.ev.host{background:#6b6b6b}.ev.receipt{background:#8fb3e8}.ev.ping{background:#8a5cc2}.ev.pong{background:#b491e0}
.ev.stderr{background:#c98a00}.ev.launcher{background:#333}.ev.rejected{background:#d9534f}
.ev.broken{background:#d00;width:11px;margin-left:-5px;height:24px;box-shadow:0 0 0 2px #fbb}
.grp{position:absolute;height:18px;background:repeating-linear-gradient(90deg,#9db7df 0 2px,#d6e2f5 2px 4px);min-width:4px;cursor:pointer;opacity:.8}
.deadline{position:absolute;height:6px;background:#e89b9b;border:1px solid #a11b1b}
.dlabel{position:absolute;font-size:11px;color:#a11b1b;white-space:nowrap}
.axis{position:absolute;font-size:11px;color:#777}
table{border-collapse:collapse;font-size:12px;margin-top:6px}
td,th{padding:1px 8px;text-align:left;border-bottom:1px solid #eee;vertical-align:top}
tr.broken td{background:#fde0e0;font-weight:600}tr.pick{cursor:pointer}tr.pick:hover td{background:#eef3fb}
#detail{position:fixed;left:0;right:0;bottom:0;max-height:38vh;margin:0;border-top:2px solid #4a78c2;background:#fafafa}
#detailtitle{font-weight:600}
)css";

// Builds the page top to bottom from the JSON that PageData::build() makes, reading events and
// groups by array position. x() turns milliseconds into a percentage of the attempt, 500 of 2000
// giving 25%, clamped to 0 to 100 so a deadline beyond the end stays inside; a span of at least 1
// avoids dividing by zero. Groups and events both come in time order, so the single index `gi`
// merges them in the table: each group's row goes before the first event at or after its start.
// pretty() falls back to the raw text for shortened or non-JSON frames.
inline constexpr std::string_view kPageScript = R"js(
(function () {
  "use strict";
  var d = JSON.parse(document.getElementById("run-data").textContent);
  var main = document.getElementById("main");
  var detail = document.getElementById("detail");
  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }
  function add(parent, tag, cls, text) { var e = el(tag, cls, text); parent.appendChild(e); return e; }
  function pretty(text) {
    try { return JSON.stringify(JSON.parse(text), null, 2); } catch (err) { return text; }
  }
  function show(title, text) {
    detail.textContent = "";
    add(detail, "div", null, title).id = "detailtitle";
    detail.appendChild(document.createTextNode(text));
    detail.hidden = false;
  }
  function frameOf(i) { return i >= 0 && i < d.frames.length ? d.frames[i] : ""; }

  add(main, "h1", d.status === "passed" ? "pass" : "fail", "Verdict: " + d.verdict);
  var dl = add(main, "dl");
  [["Fixture", d.fixture], ["Mode", d.mode], ["Project", d.project], ["Report", d.report],
   ["Evidence", d.evidence], ["Trace", d.traceFolder || "none"]].forEach(function (p) {
    add(dl, "dt", null, p[0]); add(dl, "dd", null, p[1]);
  });
  if (d.traceNotice) add(main, "p", "notice", "Trace: " + d.traceNotice);
  if (d.cause) {
    var c = add(main, "section", "cause");
    add(c, "h2", null, "Cause");
    add(c, "p", null, d.cause.explanation);
    add(c, "p", null, "Rule: " + d.cause.rule + (d.cause.code ? " (gives " + d.cause.code + ")" : ""));
    if (d.cause.hostReason) add(c, "p", null, "Host's reason: " + d.cause.hostReason);
    if (d.cause.where) add(c, "p", null, "Where: " + d.cause.where);
    if (d.cause.frame) { add(c, "h3", null, "Breaking frame"); add(c, "pre", "breaking", d.cause.frame); }
  }
  if (d.root) add(main, "p", "root", "Likely root: " + d.root);
  if (d.replay) {
    add(main, "h2", null, "Replay differences (first run, then replay)");
    var rt = add(main, "table");
    var hr = add(rt, "tr");
    ["Item", "Member", "First run", "Replay"].forEach(function (h) { add(hr, "th", null, h); });
    d.replay.forEach(function (r) {
      var tr = add(rt, "tr");
      r.forEach(function (v) { add(tr, "td", null, v); });
    });
  }
  if (d.findings.length) {
    add(main, "h2", null, "Payload schema findings");
    var ul = add(main, "ul");
    d.findings.forEach(function (f) { add(ul, "li", null, f); });
  }
  d.notes.forEach(function (n) { add(main, "p", "notice", "Note: " + n); });

  var laneNames = ["host", "connector", "standard error", "launcher"];
  var laneClass = ["host", "connector", "stderr", "launcher"];
  var kindClass = ["", "broken", "receipt", "ping", "pong", "rejected"];
  d.attempts.forEach(function (a) {
    add(main, "h2", null, "Attempt " + a.number + ": " + a.ended);
    if (a.session) add(main, "p", null, "Session " + a.session + "; launcher: " + a.launcher);
    if (a.restartBefore) add(main, "p", "notice", "Restarted by the host after attempt " + (a.number - 1));
    a.notes.forEach(function (n) { add(main, "p", "notice", n); });
    var span = Math.max(a.durationMs, 1);
    var tl = add(main, "div", "timeline");
    var laneHeight = 26;
    tl.style.height = (laneHeight * 4 + 36) + "px";
    function x(ms) { return Math.min(100, Math.max(0, ms / span * 100)) + "%"; }
    for (var l = 0; l < 4; ++l) {
      var lane = add(tl, "div", "lane");
      lane.style.top = (l * laneHeight) + "px";
      add(lane, "div", "lanelabel", laneNames[l]).style.top = "4px";
    }
    for (var t = 0; t <= 4; ++t) {
      var ax = add(tl, "div", "axis", (span * t / 4).toFixed(span < 40 ? 1 : 0) + " ms");
      ax.style.left = (t * 25) + "%";
      ax.style.top = (laneHeight * 4 + 2) + "px";
    }
    if (a.deadline) {
      var band = add(tl, "div", "deadline");
      band.style.left = x(a.deadline.fromMs);
      band.style.width = "calc(" + x(a.deadline.fromMs + a.deadline.limitMs) + " - " + x(a.deadline.fromMs) + ")";
      band.style.top = (laneHeight * 4 + 18) + "px";
      var dlab = add(tl, "div", "dlabel", "phase \u201c" + a.deadline.phase + "\u201d: deadline " + a.deadline.limitMs + " ms");
      dlab.style.left = x(a.deadline.fromMs);
      dlab.style.top = (laneHeight * 4 + 24) + "px";
      tl.style.height = (laneHeight * 4 + 44) + "px";
    }
    a.groups.forEach(function (g) {
      [0, 1].forEach(function (laneIndex) {
        var count = laneIndex === 0 ? g[2] : g[3];
        if (!count) return;
        var box = add(tl, "div", "grp");
        box.style.left = x(g[0]);
        box.style.width = "calc(" + x(g[1]) + " - " + x(g[0]) + ")";
        box.style.top = (laneIndex * laneHeight + 4) + "px";
        box.title = count + " frames";
        box.addEventListener("click", function () {
          show(count + " " + laneNames[laneIndex] + " frames between " + g[0].toFixed(1) + " and " + g[1].toFixed(1) + " ms",
               "Grouped: observations and their receipts\nfirst: " + g[4] + "\nlast: " + g[5]);
        });
      });
    });
    var table = el("table");
    var head = add(table, "tr");
    ["ms", "lane", "what"].forEach(function (h) { add(head, "th", null, h); });
    var gi = 0;
    a.events.forEach(function (ev) {
      while (gi < a.groups.length && a.groups[gi][0] <= ev[1]) {
        var g = a.groups[gi++];
        var gr = add(table, "tr");
        add(gr, "td", null, g[0].toFixed(1) + "\u2013" + g[1].toFixed(1));
        add(gr, "td", null, "host, connector");
        add(gr, "td", null, (g[2] + g[3]) + " frames grouped (" + g[3] + " from the connector, " + g[2] + " from the host), " + g[4] + " \u2026 " + g[5]);
      }
      var mark = add(tl, "div", "ev " + laneClass[ev[0]] + (kindClass[ev[4]] ? " " + kindClass[ev[4]] : ""));
      mark.style.left = x(ev[1]);
      mark.style.top = (ev[0] * laneHeight + (ev[4] === 1 ? 1 : 4)) + "px";
      mark.title = ev[2];
      var tr = add(table, "tr", "pick" + (ev[4] === 1 ? " broken" : ""));
      add(tr, "td", null, ev[1].toFixed(2));
      add(tr, "td", null, laneNames[ev[0]]);
      add(tr, "td", null, ev[2]);
      var open = function () { show(ev[2] + " at " + ev[1].toFixed(2) + " ms", pretty(frameOf(ev[3]))); };
      mark.addEventListener("click", open);
      tr.addEventListener("click", open);
    });
    main.appendChild(table);
  });
  if (d.reportEvents.length) {
    add(main, "h2", null, "Events in the report");
    var rt2 = add(main, "table");
    d.reportEvents.forEach(function (ev) {
      var tr = add(rt2, "tr");
      add(tr, "td", null, ev[0]); add(tr, "td", null, ev[1]); add(tr, "td", null, ev[2]);
    });
  }
})();
)js";

}  // namespace vorhal::explain
