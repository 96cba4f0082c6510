/* The perf project's connector on the C kit: station-1, then observations evt-1, evt-2, ... of
 * acme.reading (celsius, station, seq) as fast as their receipts come, until the host stops it. */
#include "../../../kits/c/vorhal_connector.h"

static vhc_connector c;

int main(void) {
  if (vhc_open(&c) != VHC_OK || vhc_ready(&c) != VHC_OK) return 2;
  vhc_sources_begin(&c, 1);
  vhc_source_begin(&c, "station-1", "acme.sensor", "Station 1");
  vhc_source_end(&c);
  if (vhc_sources_send(&c) != VHC_OK) return vhc_finish(&c);
  for (long long i = 1;; i++) {
    char id[32];
    snprintf(id, sizeof id, "evt-%lld", i);
    vhc_observation_begin(&c, id, "acme.reading", "station-1");
    vhc_put_integer(&c, "celsius", i % 50);
    vhc_put_text(&c, "station", "station-1");
    vhc_put_integer(&c, "seq", i);
    if (vhc_publish(&c) != VHC_OK) break;
  }
  return vhc_finish(&c);
}
