// @NAME@: a Vorhal connector in Rust on the connector kit (vorhal_connector.rs beside this file).
//
// The kit speaks the protocol: the handshake, the lifecycle, pings, receipts and the stop. This
// file is yours: it reads the configuration, publishes the device as a source, then one reading
// after another until the kit says the host asked for the stop. Replace the readings with your
// device's; keep each event id stable (a replay and a restart must publish the same ids).
// @@network-begin
// The device is reached through the service at the configured serviceEndpoint: the host opens
// the connection for the connector (the grant in orvane.connector.json) and the kit finds its
// descriptor. When the service does not answer, the connector reports "degraded" and still
// publishes its readings, without the service's value.
// @@network-end
mod vorhal_connector;

use std::process::exit;
use vorhal_connector::{object, Connector, Outcome, Source};
@@network-begin

// Asks the service for its value: GET /value over the brokered connection.
fn fetch_value(fd: Option<i32>) -> Option<f64> {
    use std::io::{Read, Write};
    use std::os::unix::io::FromRawFd;
    use std::os::unix::net::UnixStream;
    let mut stream = unsafe { UnixStream::from_raw_fd(fd?) };
    stream.set_read_timeout(Some(std::time::Duration::from_secs(2))).ok()?;
    stream.write_all(b"GET /value HTTP/1.0\r\nHost: localhost\r\n\r\n").ok()?;
    let mut answer = String::new();
    stream.take(65536).read_to_string(&mut answer).ok()?;
    let body = &answer[answer.find("\r\n\r\n")? + 4..];
    vorhal_connector::Json::parse(body)?.get("value")?.number()
}
@@network-end

fn main() {
    let mut c = match Connector::open() {
        Ok(c) => c,
        Err(_) => exit(1),
    };
    let device = match c.config_text("deviceName") {
        Some(device) => device,
        None => exit(c.fail("configuration_invalid")),
    };
@@network-begin
    let service_value = fetch_value(c.broker_fd_for("serviceEndpoint"));
@@network-end
    if c.ready() != Outcome::Ok {
        exit(1);
    }
@@network-begin
    if service_value.is_none() && c.degraded("service_unavailable") != Outcome::Ok {
        exit(c.finish());
    }
@@network-end
    let source = Source::new(&device, "@SOURCE_TYPE@", &device).meta("model", "example");
    if c.sources(1, &[source]) != Outcome::Ok {
        exit(c.finish());
    }
    for n in 1i64.. {
        #[allow(unused_mut)]
        let mut payload = vec![
            ("reading", n.into()),
            ("temperatureCelsius", (20.0 + (n % 5) as f64 / 2.0).into()),
        ];
@@network-begin
        if let Some(value) = service_value {
            payload.push(("serviceValue", value.into()));
        }
@@network-end
        let event_id = format!("{}:reading:{}", device, n);
        if c.publish(&event_id, "@PROTOCOL@", &device, object(payload)) != Outcome::Ok {
            break; // Outcome::Stop: the host asked for the stop
        }
    }
    exit(c.finish());
}
