// A connector on the Rust kit whose behaviour comes from its configuration, for the scripted
// host (kits/tests/scripted_host.py); the same behaviours as c_kit_connector.c.
#[path = "../rust/vorhal_connector.rs"]
mod vorhal_connector;

use std::process::exit;
use std::time::Duration;
use vorhal_connector::{object, Connector, Outcome, Source, Value, MAX_FRAME};

fn main() {
    let mut c = match Connector::open() {
        Ok(c) => c,
        Err(_) => exit(2),
    };
    let mode = match c.config_text("mode") {
        Some(mode) => mode,
        None => exit(c.fail("configuration_invalid")),
    };
    let count = c.config_integer("count").unwrap_or(1);
    let sleep_ms = c.config_integer("sleepMs").unwrap_or(0);
    // "order": calls out of the lifecycle's order are refused and write nothing.
    if mode == "order" && (c.health("early", None) != Outcome::Error || c.degraded("early") != Outcome::Error) {
        exit(3);
    }
    if c.ready() != Outcome::Ok {
        exit(2);
    }
    if mode == "order" && c.ready() != Outcome::Error {
        exit(3);
    }
    if mode == "escape" {
        let text = c.config_text("text").unwrap_or_default();
        let t = text.as_str();
        if c.sources(1, &[Source::new(t, t, t).meta(t, t)]) != Outcome::Ok
            || c.health(t, Some(t)) != Outcome::Ok
            || c.degraded(t) != Outcome::Ok
        {
            exit(2);
        }
        let _ = c.publish(t, "kit.test", t, object(vec![(t, t.into()), ("list", vec![Value::from(t)].into())]));
        exit(c.finish());
    }
    if mode == "frames" {
        let padded = |c: &mut Connector, pad: usize| c.publish("pad", "kit.test", "s1", object(vec![("pad", "x".repeat(pad).into())]));
        if padded(&mut c, 1) != Outcome::Ok {
            exit(2);
        }
        let exact = 1 + MAX_FRAME - c.last_frame_length();
        if padded(&mut c, exact) != Outcome::Ok || padded(&mut c, exact + 1) != Outcome::Error {
            exit(2);
        }
        if c.health("oversize", Some("refused")) != Outcome::Ok {
            exit(2);
        }
        exit(c.finish());
    }
    if c.sources(1, &[Source::new("s1", "kit.source", "Source one")]) != Outcome::Ok {
        exit(c.finish());
    }
    for i in 1..=count {
        if i > 1 {
            std::thread::sleep(Duration::from_millis(sleep_ms as u64));
        }
        if c.publish(&format!("e{}", i), "kit.test", "s1", object(vec![("n", i.into())])) != Outcome::Ok {
            break;
        }
    }
    exit(c.finish());
}
