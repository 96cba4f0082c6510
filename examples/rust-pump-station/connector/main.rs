// pump-station-connector: an example Vorhal connector in Rust on the Rust connector kit.
//
// It watches the pumps of a (simulated) pump station and publishes each pump as a source, then
// flow readings, pump after pump, until the host asks it to stop. The kit speaks the protocol;
// this file is the pump station. The readings follow a fixed series, so a replay of a fixture
// publishes the same evidence (only the time stamps change).
//
// The kit is the file vorhal_connector.rs beside this one (the installed example carries a copy;
// it comes from kits/rust/).
mod vorhal_connector;

use std::process::exit;
use vorhal_connector::{object, Connector, Outcome, Source};

// Share of the nominal flow each reading shows.
const SERIES: [f64; 4] = [0.95, 1.0, 0.0, 1.05];

fn main() {
    let mut c = match Connector::open() {
        Ok(c) => c,
        Err(why) => {
            eprintln!("pump-station-connector: {}", why);
            exit(1);
        }
    };
    let pumps: Vec<String> = match c.config_text("pumps") {
        Some(list) => list.split(',').map(|p| p.trim().to_string()).filter(|p| !p.is_empty()).collect(),
        None => exit(c.fail("configuration_invalid")),
    };
    let nominal = c.config_number("nominalFlow").unwrap_or(100.0);
    if pumps.is_empty() || c.ready() != Outcome::Ok {
        exit(c.fail("configuration_invalid"));
    }
    let sources: Vec<Source> =
        pumps.iter().map(|p| Source::new(p, "acme.pumps.pump", &format!("Pump {}", p))).collect();
    if c.sources(1, &sources) != Outcome::Ok {
        exit(c.finish());
    }
    // Publishes until the kit says the host asked for the stop.
    'readings: for reading in 1.. {
        for pump in &pumps {
            let flow = nominal * SERIES[(reading - 1) as usize % SERIES.len()];
            let payload = object(vec![
                ("flowLitresPerMinute", flow.into()),
                ("running", (flow > 0.0).into()),
                ("reading", (reading as i64).into()),
            ]);
            let event = format!("{}:flow:{}", pump, reading);
            if c.publish(&event, "acme.pumps.flow", pump, payload) != Outcome::Ok {
                break 'readings;
            }
        }
    }
    exit(c.finish());
}
