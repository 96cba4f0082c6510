// The perf project's connector on the Rust kit (see kit_stream.c).
#[path = "../../../kits/rust/vorhal_connector.rs"]
mod vorhal_connector;

use std::process::exit;
use vorhal_connector::{object, Connector, Outcome, Source};

fn main() {
    let mut c = match Connector::open() {
        Ok(c) => c,
        Err(_) => exit(2),
    };
    if c.ready() != Outcome::Ok {
        exit(2);
    }
    if c.sources(1, &[Source::new("station-1", "acme.sensor", "Station 1")]) != Outcome::Ok {
        exit(c.finish());
    }
    let mut i: i64 = 1;
    loop {
        let payload = object(vec![("celsius", (i % 50).into()), ("station", "station-1".into()), ("seq", i.into())]);
        if c.publish(&format!("evt-{}", i), "acme.reading", "station-1", payload) != Outcome::Ok {
            break;
        }
        i += 1;
    }
    exit(c.finish());
}
