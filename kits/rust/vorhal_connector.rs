//! vorhal_connector.rs: the Vorhal connector kit for Rust. One module, standard library only
//! (builds with rustc 1.63); copy it next to your `main.rs` and declare `mod vorhal_connector;`.
//!
//! ```text
//! let mut c = Connector::open()?;           initialize, hello (identity echoed), start,
//!                                           "starting"; host pings are answered from now on
//! c.config_text("key")                      configuration values by key: Option<String>;
//! c.config_number / config_integer / config_bool / config_json
//! c.broker_fd("http://127.0.0.1:8765")      brokered network descriptor of a grant (Option<i32>);
//! c.broker_fd_for("endpointKey")            ... of a grant written "configuration:endpointKey"
//! c.ready();  c.degraded("detail");         lifecycle statuses, in the allowed order only
//! c.sources(1, &[Source::new("id", "acme.type", "Name").meta("model", "WS-100")]);
//! c.health("ok", Some("summary"));
//! if c.publish("event-1", "acme.protocol", "source-id",
//!              object(vec![("temperatureCelsius", 21.5.into())])) != Outcome::Ok { break; }
//!                                           waits for the receipt; Outcome::Stop: the host
//!                                           asked to stop, publish nothing more
//! c.publish_json(id, type, source, r#"{"a":1}"#)  the payload as JSON text
//! std::process::exit(c.finish());           waits for host.stop, "stopping", "stopped"; 0
//! std::process::exit(c.fail("source_unavailable"));  status "failed" with that code; 1
//! ```
//!
//! Every call that writes returns `Outcome::Ok`, `Outcome::Stop` (the host asked to stop: publish
//! nothing more, go to `finish`) or `Outcome::Error` (the host went away, a frame would pass the
//! 64 KiB limit, or a call came out of order; the reason is in `c.error()`).
//!
//! Why publishing waits for its receipt: after a restart the host counts the receipts of earlier
//! attempts, so "host.stop" may follow any receipt, and an observation written after it fails
//! the run as late. The host writes the receipt that reaches its boundary and "host.stop" in one
//! write, so once a receipt is read the kit reads whatever else is already there, without
//! waiting: a stop among it makes `publish` return `Outcome::Stop`. Nothing in the kit sleeps.
//!
//! Build: rustc --edition 2021 -O main.rs (with `mod vorhal_connector;` in main.rs)
#![allow(dead_code)]

use std::fs::File;
use std::io::{Read, Write};
use std::mem::ManuallyDrop;
use std::os::unix::io::FromRawFd;
use std::sync::{Arc, Condvar, Mutex};
use std::time::{SystemTime, UNIX_EPOCH};

pub const MAX_FRAME: usize = 65536;
const MAX_DEPTH: usize = 128;

#[must_use]
#[derive(Clone, Copy, Debug, PartialEq, Eq)]
pub enum Outcome {
    Ok,
    Stop,
    Error,
}

// ---- Values an author writes ---------------------------------------------------------------

#[derive(Clone, Debug, PartialEq)]
pub enum Value {
    Null,
    Bool(bool),
    Int(i64),
    Number(f64),
    Text(String),
    /// JSON text written as it is (checked to be one JSON value when it is written).
    Raw(String),
    Array(Vec<Value>),
    Object(Vec<(String, Value)>),
}

/// An object from its members, in the order given.
pub fn object(members: Vec<(&str, Value)>) -> Value {
    Value::Object(members.into_iter().map(|(k, v)| (k.to_string(), v)).collect())
}

impl From<bool> for Value {
    fn from(b: bool) -> Value {
        Value::Bool(b)
    }
}
impl From<i64> for Value {
    fn from(n: i64) -> Value {
        Value::Int(n)
    }
}
impl From<i32> for Value {
    fn from(n: i32) -> Value {
        Value::Int(n as i64)
    }
}
impl From<u32> for Value {
    fn from(n: u32) -> Value {
        Value::Int(n as i64)
    }
}
impl From<f64> for Value {
    fn from(d: f64) -> Value {
        Value::Number(d)
    }
}
impl From<&str> for Value {
    fn from(s: &str) -> Value {
        Value::Text(s.to_string())
    }
}
impl From<String> for Value {
    fn from(s: String) -> Value {
        Value::Text(s)
    }
}
impl From<Vec<Value>> for Value {
    fn from(a: Vec<Value>) -> Value {
        Value::Array(a)
    }
}

/// One source for `Connector::sources`.
#[derive(Clone, Debug)]
pub struct Source {
    pub id: String,
    pub source_type: String,
    pub display_name: String,
    pub metadata: Vec<(String, Value)>,
}

impl Source {
    pub fn new(id: &str, source_type: &str, display_name: &str) -> Source {
        Source {
            id: id.to_string(),
            source_type: source_type.to_string(),
            display_name: display_name.to_string(),
            metadata: Vec::new(),
        }
    }
    /// Adds one metadata member.
    pub fn meta<V: Into<Value>>(mut self, key: &str, value: V) -> Source {
        self.metadata.push((key.to_string(), value.into()));
        self
    }
}

// ---- JSON reading: values are views into the host's message text ----------------------------

fn ws(t: &[u8], mut p: usize) -> usize {
    while p < t.len() && matches!(t[p], b' ' | b'\t' | b'\n' | b'\r') {
        p += 1;
    }
    p
}

fn hex(c: u8) -> Option<u32> {
    (c as char).to_digit(16)
}

fn skip_string(t: &[u8], mut p: usize) -> Option<usize> {
    p += 1;
    while p < t.len() {
        let c = t[p];
        if c == b'"' {
            return Some(p + 1);
        }
        if c < 0x20 {
            return None;
        }
        if c == b'\\' {
            p += 1;
            let e = *t.get(p)?;
            if e == b'u' {
                for i in 1..=4 {
                    hex(*t.get(p + i)?)?;
                }
                p += 4;
            } else if !b"\"\\/bfnrt".contains(&e) {
                return None;
            }
        }
        p += 1;
    }
    None
}

fn skip_digits(t: &[u8], mut p: usize) -> Option<usize> {
    let start = p;
    while p < t.len() && t[p].is_ascii_digit() {
        p += 1;
    }
    if p == start {
        None
    } else {
        Some(p)
    }
}

fn skip_number(t: &[u8], mut p: usize) -> Option<usize> {
    if p < t.len() && t[p] == b'-' {
        p += 1;
    }
    if p < t.len() && t[p] == b'0' {
        p += 1;
    } else {
        p = skip_digits(t, p)?;
    }
    if p < t.len() && t[p] == b'.' {
        p = skip_digits(t, p + 1)?;
    }
    if p < t.len() && (t[p] == b'e' || t[p] == b'E') {
        p += 1;
        if p < t.len() && (t[p] == b'+' || t[p] == b'-') {
            p += 1;
        }
        p = skip_digits(t, p)?;
    }
    Some(p)
}

/// The end of the value at p, or None when it is not one well-formed value within the nesting
/// limit.
fn skip_value(t: &[u8], p: usize, depth: usize) -> Option<usize> {
    match *t.get(p)? {
        b'"' => skip_string(t, p),
        open @ (b'{' | b'[') => {
            let close = if open == b'{' { b'}' } else { b']' };
            if depth > MAX_DEPTH {
                return None;
            }
            let mut p = ws(t, p + 1);
            if t.get(p) == Some(&close) {
                return Some(p + 1);
            }
            loop {
                if close == b'}' {
                    if t.get(p) != Some(&b'"') {
                        return None;
                    }
                    p = ws(t, skip_string(t, p)?);
                    if t.get(p) != Some(&b':') {
                        return None;
                    }
                    p = ws(t, p + 1);
                }
                p = ws(t, skip_value(t, p, depth + 1)?);
                match t.get(p) {
                    Some(&c) if c == close => return Some(p + 1),
                    Some(&b',') => p = ws(t, p + 1),
                    _ => return None,
                }
            }
        }
        b't' if t[p..].starts_with(b"true") => Some(p + 4),
        b'f' if t[p..].starts_with(b"false") => Some(p + 5),
        b'n' if t[p..].starts_with(b"null") => Some(p + 4),
        _ => skip_number(t, p),
    }
}

/// One JSON value inside a text the kit keeps.
#[derive(Clone, Copy, Debug)]
pub struct Json<'a> {
    text: &'a str,
}

impl<'a> Json<'a> {
    /// The one JSON value that fills `text` (white space around it allowed), if it is one.
    pub fn parse(text: &'a str) -> Option<Json<'a>> {
        let t = text.as_bytes();
        let start = ws(t, 0);
        let end = skip_value(t, start, 1)?;
        if ws(t, end) != t.len() {
            return None;
        }
        Some(Json { text: &text[start..end] })
    }

    pub fn text(&self) -> &'a str {
        self.text
    }

    fn first(&self) -> u8 {
        *self.text.as_bytes().first().unwrap_or(&0)
    }

    /// The value of a member (the last one when it is repeated).
    pub fn get(&self, name: &str) -> Option<Json<'a>> {
        if self.first() != b'{' {
            return None;
        }
        let t = self.text.as_bytes();
        let mut found = None;
        let mut p = ws(t, 1);
        while p < t.len() && t[p] == b'"' {
            let key_end = skip_string(t, p)?;
            let start = ws(t, ws(t, key_end) + 1);
            let end = skip_value(t, start, 1)?;
            if (Json { text: &self.text[p..key_end] }).string().as_deref() == Some(name) {
                found = Some(Json { text: &self.text[start..end] });
            }
            p = ws(t, end);
            if p < t.len() && t[p] == b',' {
                p = ws(t, p + 1);
            }
        }
        found
    }

    /// The elements of an array (none when it is not one).
    pub fn elements(&self) -> Vec<Json<'a>> {
        let mut out = Vec::new();
        if self.first() != b'[' {
            return out;
        }
        let t = self.text.as_bytes();
        let mut p = ws(t, 1);
        while p < t.len() && t[p] != b']' {
            let end = match skip_value(t, p, 1) {
                Some(end) => end,
                None => break,
            };
            out.push(Json { text: &self.text[p..end] });
            p = ws(t, end);
            if p < t.len() && t[p] == b',' {
                p = ws(t, p + 1);
            }
        }
        out
    }

    /// A string decoded; None for another type, a NUL or a lone surrogate.
    pub fn string(&self) -> Option<String> {
        if self.first() != b'"' {
            return None;
        }
        let t = self.text.as_bytes();
        let mut out: Vec<u8> = Vec::new();
        let mut p = 1;
        let four = |at: usize| -> Option<u32> {
            let mut v = 0;
            for i in 0..4 {
                v = v * 16 + hex(*t.get(at + i)?)?;
            }
            Some(v)
        };
        while p + 1 < t.len() {
            let c = t[p];
            if c != b'\\' {
                out.push(c);
                p += 1;
                continue;
            }
            let e = t[p + 1];
            p += 2;
            let code = match e {
                b'u' => {
                    let mut code = four(p)?;
                    p += 4;
                    if (0xDC00..=0xDFFF).contains(&code) {
                        return None;
                    }
                    if (0xD800..=0xDBFF).contains(&code) {
                        if t.get(p) != Some(&b'\\') || t.get(p + 1) != Some(&b'u') {
                            return None;
                        }
                        let low = four(p + 2)?;
                        if !(0xDC00..=0xDFFF).contains(&low) {
                            return None;
                        }
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                        p += 6;
                    }
                    code
                }
                b'b' => 8,
                b'f' => 12,
                b'n' => 10,
                b'r' => 13,
                b't' => 9,
                other => other as u32,
            };
            if code == 0 {
                return None;
            }
            let mut utf8 = [0u8; 4];
            out.extend_from_slice(char::from_u32(code)?.encode_utf8(&mut utf8).as_bytes());
        }
        String::from_utf8(out).ok()
    }

    pub fn number(&self) -> Option<f64> {
        if skip_number(self.text.as_bytes(), 0) != Some(self.text.len()) {
            return None;
        }
        self.text.parse().ok()
    }

    /// A whole number (no fraction, no exponent) within the range of i64.
    pub fn integer(&self) -> Option<i64> {
        let digits = self.text.strip_prefix('-').unwrap_or(self.text);
        if digits.is_empty() || !digits.bytes().all(|b| b.is_ascii_digit()) {
            return None;
        }
        self.text.parse().ok()
    }

    pub fn boolean(&self) -> Option<bool> {
        match self.text {
            "true" => Some(true),
            "false" => Some(false),
            _ => None,
        }
    }
}

// ---- Writing JSON ----------------------------------------------------------------------------

/// A JSON string: quotation mark, reverse solidus and control characters escaped, the rest as
/// UTF-8 (Rust strings are always UTF-8).
fn write_string(out: &mut String, s: &str) {
    out.push('"');
    for ch in s.chars() {
        match ch {
            '"' => out.push_str("\\\""),
            '\\' => out.push_str("\\\\"),
            c if (c as u32) < 0x20 || c as u32 == 0x7F => {
                out.push_str(&format!("\\u{:04x}", c as u32));
            }
            c => out.push(c),
        }
    }
    out.push('"');
}

fn write_number(out: &mut String, d: f64) {
    if !d.is_finite() {
        out.push_str("null"); // JSON has no infinities
    } else if d == d.trunc() && d.abs() < 1e15 {
        out.push_str(&format!("{}", d as i64));
    } else {
        out.push_str(&format!("{:?}", d)); // the shortest text that reads back as d
    }
}

/// False when a raw value is not one JSON value or the nesting passes the limit.
fn write_value(out: &mut String, value: &Value, depth: usize) -> bool {
    if depth > MAX_DEPTH {
        return false;
    }
    match value {
        Value::Null => out.push_str("null"),
        Value::Bool(b) => out.push_str(if *b { "true" } else { "false" }),
        Value::Int(n) => out.push_str(&n.to_string()),
        Value::Number(d) => write_number(out, *d),
        Value::Text(s) => write_string(out, s),
        Value::Raw(text) => match Json::parse(text) {
            Some(json) => out.push_str(json.text()),
            None => return false,
        },
        Value::Array(items) => {
            out.push('[');
            for (i, item) in items.iter().enumerate() {
                if i > 0 {
                    out.push(',');
                }
                if !write_value(out, item, depth + 1) {
                    return false;
                }
            }
            out.push(']');
        }
        Value::Object(members) => {
            out.push('{');
            for (i, (key, item)) in members.iter().enumerate() {
                if i > 0 {
                    out.push(',');
                }
                write_string(out, key);
                out.push(':');
                if !write_value(out, item, depth + 1) {
                    return false;
                }
            }
            out.push('}');
        }
    }
    true
}

/// The current time in RFC 3339 form, UTC, with milliseconds.
fn now() -> String {
    let since = SystemTime::now().duration_since(UNIX_EPOCH).unwrap_or_default();
    let secs = since.as_secs() as i64;
    let (days, rest) = (secs.div_euclid(86400), secs.rem_euclid(86400));
    // Days since 1970-01-01 to a civil date (proleptic Gregorian calendar).
    let z = days + 719468;
    let era = z.div_euclid(146097);
    let doe = z - era * 146097;
    let yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    let doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    let mp = (5 * doy + 2) / 153;
    let day = doy - (153 * mp + 2) / 5 + 1;
    let month = if mp < 10 { mp + 3 } else { mp - 9 };
    let year = yoe + era * 400 + if month <= 2 { 1 } else { 0 };
    format!(
        "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z",
        year,
        month,
        day,
        rest / 3600,
        rest / 60 % 60,
        rest % 60,
        since.subsec_millis()
    )
}

// ---- The connector ---------------------------------------------------------------------------

#[derive(Default)]
struct State {
    init: Option<Arc<str>>,
    session: String,
    started: bool,
    stop: bool,
    closed: bool,
    idle: bool,
    receipts: u64,
    disposition: String,
    detail: String,
}

/// What the reader thread shares with the author's thread.
struct Shared {
    state: Mutex<State>,
    changed: Condvar,
    output: Mutex<ManuallyDrop<File>>, // one frame at a time on standard output
}

impl Shared {
    fn lock(&self) -> std::sync::MutexGuard<'_, State> {
        self.state.lock().unwrap_or_else(|e| e.into_inner())
    }

    fn write_all(&self, bytes: &[u8]) -> bool {
        let mut out = self.output.lock().unwrap_or_else(|e| e.into_inner());
        out.write_all(bytes).is_ok()
    }

    /// Handles one host frame; false when it is not a host message.
    fn host_message(&self, frame: &str) -> bool {
        let message = match Json::parse(frame) {
            Some(m) => m,
            None => return false,
        };
        let kind = match message.get("type").and_then(|t| t.string()) {
            Some(kind) => kind,
            None => return false,
        };
        if kind == "host.ping" {
            let nonce = match message.get("nonce") {
                Some(n) if n.string().is_some() => n,
                _ => return false,
            };
            let session = self.lock().session.clone();
            let pong = format!(
                "{{\"type\":\"connector.pong\",\"sessionId\":{},\"occurredAt\":\"{}\",\"nonce\":{}}}\n",
                session,
                now(),
                nonce.text()
            );
            return pong.len() - 1 <= MAX_FRAME && self.write_all(pong.as_bytes());
        }
        let mut s = self.lock();
        match kind.as_str() {
            "host.initialize" if s.init.is_none() => s.init = Some(Arc::from(frame)),
            "host.start" => s.started = true,
            "host.stop" => s.stop = true,
            "host.observation.receipt" => {
                s.disposition = message.get("disposition").and_then(|d| d.string()).unwrap_or_default();
                s.detail = message.get("detail").and_then(|d| d.string()).unwrap_or_default();
                s.receipts += 1;
            }
            _ => {}
        }
        // The caller's thread hears of it once everything already here is handled (reader_main).
        true
    }

    /// Reads the host's frames while standard input is open. Pings are answered here, so they
    /// are answered while the connector's own code is busy.
    fn reader_main(self: Arc<Self>) {
        // Standard input unbuffered: a frame the kit has not seen must be in this buffer.
        let mut input = ManuallyDrop::new(unsafe { File::from_raw_fd(0) });
        let mut buffer: Vec<u8> = Vec::new();
        let mut scanned = 0;
        let mut chunk = [0u8; 8192];
        loop {
            if let Some(at) = buffer[scanned..].iter().position(|&b| b == b'\n') {
                let newline = scanned + at;
                let ok = newline <= MAX_FRAME
                    && std::str::from_utf8(&buffer[..newline]).map_or(false, |f| self.host_message(f));
                if !ok {
                    eprintln!("vorhal connector kit: the host sent a frame that is not a message within 64 KiB");
                    break;
                }
                buffer.drain(..=newline);
                scanned = 0;
                continue;
            }
            scanned = buffer.len();
            if buffer.len() > MAX_FRAME {
                eprintln!("vorhal connector kit: a host frame passes the 64 KiB limit");
                break;
            }
            // Before waiting for more: the caller's thread learns of every frame handled, in one
            // wake-up, and that the reader is idle (every frame the host has sent so far is
            // handled, none is half read, nothing more is waiting in the pipe), so that a publish
            // that waits for its receipt wakes once and returns at once.
            let quiet = buffer.is_empty() && input_quiet();
            {
                let mut s = self.lock();
                if quiet {
                    s.idle = true;
                }
            }
            self.changed.notify_all();
            let n = loop {
                match input.read(&mut chunk) {
                    Err(e) if e.kind() == std::io::ErrorKind::Interrupted => continue,
                    other => break other.unwrap_or(0),
                }
            };
            if n == 0 {
                break;
            }
            self.lock().idle = false;
            buffer.extend_from_slice(&chunk[..n]);
        }
        self.lock().closed = true;
        self.changed.notify_all();
    }
}

#[repr(C)]
struct PollFd {
    fd: i32,
    events: i16,
    revents: i16,
}

extern "C" {
    fn poll(fds: *mut PollFd, nfds: std::os::raw::c_ulong, timeout: i32) -> i32;
}

/// Whether standard input has nothing to read at this moment (or has ended).
fn input_quiet() -> bool {
    const POLLIN: i16 = 1;
    const EINTR: i32 = 4;
    loop {
        let mut input = PollFd { fd: 0, events: POLLIN, revents: 0 };
        let n = unsafe { poll(&mut input, 1, 0) };
        if n < 0 && std::io::Error::last_os_error().raw_os_error() == Some(EINTR) {
            continue;
        }
        return n == 0;
    }
}

#[derive(Clone, Copy, PartialEq, Eq)]
enum Phase {
    Starting,
    Ready,
    Stopping,
    Done,
}

pub struct Connector {
    shared: Arc<Shared>,
    init: Arc<str>,
    session: String,
    // The announced observation protocols: (type, the protocol's JSON text as the host wrote it).
    protocols: Vec<(String, String)>,
    phase: Phase,
    disposition: String,
    detail: String,
    error: String,
    last_frame_length: usize,
}

impl Connector {
    /// Reads host.initialize, answers with the hello (the expected identity echoed exactly),
    /// waits for host.start and reports "starting".
    pub fn open() -> Result<Connector, String> {
        let shared = Arc::new(Shared {
            state: Mutex::new(State::default()),
            changed: Condvar::new(),
            output: Mutex::new(ManuallyDrop::new(unsafe { File::from_raw_fd(1) })),
        });
        let reader = Arc::clone(&shared);
        std::thread::spawn(move || reader.reader_main());
        let init = {
            let mut s = shared.lock();
            while s.init.is_none() && !s.closed {
                s = shared.changed.wait(s).unwrap_or_else(|e| e.into_inner());
            }
            s.init.clone().ok_or("the host sent no host.initialize")?
        };
        let (session, identity, protocols) = {
            let message = Json::parse(&init).ok_or("host.initialize is not JSON")?;
            let needed = ["observationProtocols", "configuration", "networkBrokers"];
            if needed.iter().any(|m| message.get(m).is_none()) {
                return Err("host.initialize lacks a member the kit needs".to_string());
            }
            let session = message.get("sessionId").filter(|s| s.string().is_some());
            let identity = message.get("expectedIdentity");
            let protocols = message
                .get("observationProtocols")
                .map(|list| list.elements())
                .unwrap_or_default()
                .into_iter()
                .filter_map(|p| Some((p.get("type")?.string()?, p.text().to_string())))
                .collect::<Vec<_>>();
            match (session, identity) {
                (Some(s), Some(i)) => (s.text().to_string(), i.text().to_string(), protocols),
                _ => return Err("host.initialize lacks its session or identity".to_string()),
            }
        };
        shared.lock().session = session.clone();
        let mut c = Connector {
            shared,
            init,
            session,
            protocols,
            phase: Phase::Starting,
            disposition: String::new(),
            detail: String::new(),
            error: String::new(),
            last_frame_length: 0,
        };
        let mut frame = c.begin("connector.hello");
        frame.push_str(",\"protocolVersion\":1,\"identity\":");
        frame.push_str(&identity);
        if c.send(frame) != Outcome::Ok {
            return Err(c.error);
        }
        {
            let mut s = c.shared.lock();
            while !s.started && !s.closed {
                s = c.shared.changed.wait(s).unwrap_or_else(|e| e.into_inner());
            }
            if !s.started {
                return Err("the host sent no host.start".to_string());
            }
        }
        if c.status("starting", None) != Outcome::Ok {
            return Err(c.error);
        }
        Ok(c)
    }

    fn message(&self) -> Json<'_> {
        Json::parse(&self.init).expect("host.initialize was checked when it came")
    }

    // ---- Configuration and brokers

    /// The configuration value under `key` as JSON text.
    pub fn config_json(&self, key: &str) -> Option<String> {
        Some(self.message().get("configuration")?.get(key)?.text().to_string())
    }
    pub fn config_text(&self, key: &str) -> Option<String> {
        self.message().get("configuration")?.get(key)?.string()
    }
    pub fn config_number(&self, key: &str) -> Option<f64> {
        self.message().get("configuration")?.get(key)?.number()
    }
    pub fn config_integer(&self, key: &str) -> Option<i64> {
        self.message().get("configuration")?.get(key)?.integer()
    }
    pub fn config_bool(&self, key: &str) -> Option<bool> {
        self.message().get("configuration")?.get(key)?.boolean()
    }

    /// The descriptor the host opened for the network grant whose resource is `resource` exactly
    /// (after a configuration reference is filled in).
    pub fn broker_fd(&self, resource: &str) -> Option<i32> {
        for broker in self.message().get("networkBrokers")?.elements() {
            let r = broker.get("resource").and_then(|r| r.string());
            let fd = broker.get("fileDescriptor").and_then(|f| f.integer());
            if let (Some(r), Some(fd)) = (r, fd) {
                if r == resource && (3..65536).contains(&fd) {
                    return Some(fd as i32);
                }
            }
        }
        None
    }
    /// The same for a grant written as "configuration:<key>".
    pub fn broker_fd_for(&self, key: &str) -> Option<i32> {
        self.broker_fd(&self.config_text(key)?)
    }

    // ---- Lifecycle, sources, health

    pub fn ready(&mut self) -> Outcome {
        if self.phase != Phase::Starting {
            return self.error_with("ready is allowed once, after starting");
        }
        self.phase = Phase::Ready;
        self.status("ready", None)
    }

    pub fn degraded(&mut self, detail: &str) -> Outcome {
        match self.ready_write() {
            Outcome::Ok => self.status("degraded", Some(detail)),
            other => other,
        }
    }

    pub fn health(&mut self, status: &str, summary: Option<&str>) -> Outcome {
        let ready = self.ready_write();
        if ready != Outcome::Ok {
            return ready;
        }
        let mut frame = self.begin("connector.health");
        member(&mut frame, "status", status);
        if let Some(summary) = summary {
            member(&mut frame, "summary", summary);
        }
        member(&mut frame, "occurredAt", &now());
        self.send(frame)
    }

    pub fn sources(&mut self, revision: u64, sources: &[Source]) -> Outcome {
        let mut frame = self.begin("connector.sources");
        frame.push_str(&format!(",\"revision\":{}", revision));
        member(&mut frame, "observedAt", &now());
        frame.push_str(",\"sources\":[");
        for (i, s) in sources.iter().enumerate() {
            frame.push_str(if i > 0 { ",{\"sourceId\":" } else { "{\"sourceId\":" });
            write_string(&mut frame, &s.id);
            member(&mut frame, "sourceType", &s.source_type);
            member(&mut frame, "displayName", &s.display_name);
            frame.push_str(",\"metadata\":");
            if !write_value(&mut frame, &Value::Object(s.metadata.clone()), 1) {
                return self.error_with("metadata is not JSON");
            }
            frame.push('}');
        }
        frame.push(']');
        match self.ready_write() {
            Outcome::Ok => self.send(frame),
            other => other,
        }
    }

    // ---- Observations

    /// Sends one observation of the protocol the host announced for `protocol_type` and waits
    /// for its receipt: Outcome::Ok; Outcome::Stop when the host asked to stop (before it, or
    /// with or right after its receipt). The receipt is in last_disposition() and last_detail().
    pub fn publish(&mut self, event_id: &str, protocol_type: &str, source_id: &str, payload: Value) -> Outcome {
        let mut body = String::new();
        if !matches!(payload, Value::Object(_)) || !write_value(&mut body, &payload, 1) {
            return self.error_with("the payload is not a JSON object");
        }
        self.publish_text(event_id, protocol_type, source_id, &body)
    }

    /// The same with the payload given as JSON text (one object).
    pub fn publish_json(&mut self, event_id: &str, protocol_type: &str, source_id: &str, payload: &str) -> Outcome {
        match Json::parse(payload) {
            Some(json) if json.first() == b'{' => {
                let text = json.text().to_string();
                self.publish_text(event_id, protocol_type, source_id, &text)
            }
            _ => self.error_with("the payload is not one JSON object"),
        }
    }

    pub fn last_disposition(&self) -> &str {
        &self.disposition
    }
    pub fn last_detail(&self) -> &str {
        &self.detail
    }
    /// The length of the last frame written, line feed not counted.
    pub fn last_frame_length(&self) -> usize {
        self.last_frame_length
    }
    pub fn error(&self) -> &str {
        &self.error
    }

    // ---- The end

    /// Waits for host.stop (pings are answered meanwhile), reports "stopping" and "stopped" and
    /// returns the exit status for the process: 0, or 1 when the host went away first.
    pub fn finish(&mut self) -> i32 {
        {
            let mut s = self.shared.lock();
            while !s.stop && !s.closed {
                s = self.shared.changed.wait(s).unwrap_or_else(|e| e.into_inner());
            }
            if !s.stop {
                return 1;
            }
        }
        self.phase = Phase::Done;
        if self.status("stopping", None) != Outcome::Ok || self.status("stopped", None) != Outcome::Ok {
            return 1;
        }
        0
    }

    /// Reports the status "failed" with a failure code the host keeps (source_io_denied,
    /// source_io_failed, source_unavailable, configuration_invalid, source_handshake_rejected,
    /// network_broker_unavailable, installation_storage_unavailable); returns 1 for the exit.
    pub fn fail(&mut self, code: &str) -> i32 {
        self.phase = Phase::Done;
        let _ = self.status("failed", Some(code));
        1
    }

    // ---- Inside

    fn error_with(&mut self, why: &str) -> Outcome {
        self.error = why.to_string();
        Outcome::Error
    }

    fn begin(&self, kind: &str) -> String {
        format!("{{\"type\":\"{}\",\"sessionId\":{}", kind, self.session)
    }

    /// Closes the message and writes it with its line feed; a frame past the limit is not
    /// written.
    fn send(&mut self, mut frame: String) -> Outcome {
        frame.push('}');
        if frame.len() > MAX_FRAME {
            return self.error_with("the frame would pass the 64 KiB limit");
        }
        self.last_frame_length = frame.len();
        frame.push('\n');
        if !self.shared.write_all(frame.as_bytes()) {
            return self.error_with("standard output is closed");
        }
        Outcome::Ok
    }

    fn status(&mut self, status: &str, detail: Option<&str>) -> Outcome {
        let mut frame = self.begin("connector.status");
        member(&mut frame, "status", status);
        if let Some(detail) = detail {
            member(&mut frame, "detail", detail);
        }
        member(&mut frame, "occurredAt", &now());
        self.send(frame)
    }

    /// Before anything is written in the ready state, and after each receipt: every frame the
    /// host has sent so far is read, so a "host.stop" that came with the last receipt is seen
    /// before the connector writes again.
    fn settle(&mut self) -> Outcome {
        let shared = Arc::clone(&self.shared);
        let mut s = shared.lock();
        loop {
            if s.stop {
                return Outcome::Stop;
            }
            if s.closed {
                drop(s);
                return self.error_with("the host closed standard input");
            }
            if s.idle {
                return Outcome::Ok;
            }
            s = shared.changed.wait(s).unwrap_or_else(|e| e.into_inner());
        }
    }

    fn ready_write(&mut self) -> Outcome {
        match self.phase {
            Phase::Stopping => return Outcome::Stop,
            Phase::Ready => {}
            _ => return self.error_with("the connector is not ready"),
        }
        let settled = self.settle();
        if settled == Outcome::Stop {
            self.phase = Phase::Stopping;
        }
        settled
    }

    fn publish_text(&mut self, event_id: &str, protocol_type: &str, source_id: &str, payload: &str) -> Outcome {
        let protocol = match self.protocols.iter().find(|(t, _)| t == protocol_type) {
            Some((_, text)) => text.clone(),
            None => return self.error_with("the host announced no such protocol"),
        };
        let time = now();
        let mut frame = self.begin("connector.observation");
        frame.push_str(",\"observation\":{\"sourceEventId\":");
        write_string(&mut frame, event_id);
        frame.push_str(",\"protocol\":");
        frame.push_str(&protocol);
        member(&mut frame, "sourceId", source_id);
        member(&mut frame, "occurredAt", &time);
        member(&mut frame, "observedAt", &time);
        frame.push_str(",\"payload\":");
        frame.push_str(payload);
        frame.push('}');
        if frame.len() + 1 > MAX_FRAME {
            return self.error_with("the frame would pass the 64 KiB limit");
        }
        let ready = self.ready_write();
        if ready != Outcome::Ok {
            return ready;
        }
        let before = self.shared.lock().receipts;
        if self.send(frame) != Outcome::Ok {
            return Outcome::Error;
        }
        {
            let shared = Arc::clone(&self.shared);
            let mut s = shared.lock();
            while s.receipts == before && !s.closed && !s.stop {
                s = shared.changed.wait(s).unwrap_or_else(|e| e.into_inner());
            }
            self.disposition = s.disposition.clone();
            self.detail = s.detail.clone();
        }
        let settled = self.settle();
        if settled == Outcome::Stop {
            self.phase = Phase::Stopping;
        }
        settled
    }
}

fn member(frame: &mut String, key: &str, value: &str) {
    frame.push_str(",\"");
    frame.push_str(key);
    frame.push_str("\":");
    write_string(frame, value);
}
