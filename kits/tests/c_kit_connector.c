/* A connector on the C kit whose behaviour comes from its configuration, for the scripted host
 * (kits/tests/scripted_host.py): "publish" publishes `count` observations, sleeping `sleepMs`
 * before each after the first; "escape" writes the configured `text` into every string field;
 * "frames" publishes a frame of exactly 64 KiB and then tries one byte more; "order" first makes
 * calls out of the lifecycle's order, then publishes like "publish". */
#include "../c/vorhal_connector.h"

static vhc_connector c;

static void sleep_ms(long long ms) {
  struct timespec pause = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

static int publish_padded(size_t pad) {
  static char text[VHC_MAX_FRAME + 2];
  if (pad > VHC_MAX_FRAME) pad = VHC_MAX_FRAME;
  memset(text, 'x', pad);
  text[pad] = '\0';
  vhc_observation_begin(&c, "pad", "kit.test", "s1");
  vhc_put_text(&c, "pad", text);
  return vhc_publish(&c);
}

int main(void) {
  char mode[32], text[4096];
  long long count = 1, sleep = 0;
  if (vhc_open(&c) != VHC_OK) return 2;
  if (!vhc_config_text(&c, "mode", mode, sizeof mode)) return vhc_fail(&c, "configuration_invalid");
  vhc_config_integer(&c, "count", &count);
  vhc_config_integer(&c, "sleepMs", &sleep);
  /* "order": calls out of the lifecycle's order are refused and write nothing. */
  if (strcmp(mode, "order") == 0 &&
      (vhc_health(&c, "early", NULL) != VHC_ERROR || vhc_degraded(&c, "early") != VHC_ERROR)) {
    return 3;
  }
  if (vhc_ready(&c) != VHC_OK) return 2;
  if (strcmp(mode, "order") == 0 && vhc_ready(&c) != VHC_ERROR) return 3;

  if (strcmp(mode, "escape") == 0) {
    if (!vhc_config_text(&c, "text", text, sizeof text))
      return vhc_fail(&c, "configuration_invalid");
    vhc_sources_begin(&c, 1);
    vhc_source_begin(&c, text, text, text);
    vhc_put_text(&c, text, text);
    vhc_source_end(&c);
    if (vhc_sources_send(&c) != VHC_OK) return 2;
    if (vhc_health(&c, text, text) != VHC_OK || vhc_degraded(&c, text) != VHC_OK) return 2;
    vhc_observation_begin(&c, text, "kit.test", text);
    vhc_put_text(&c, text, text);
    vhc_begin_array(&c, "list");
    vhc_put_text(&c, NULL, text);
    vhc_end(&c);
    vhc_publish(&c);
    return vhc_finish(&c);
  }
  if (strcmp(mode, "frames") == 0) {
    size_t exact;
    if (publish_padded(1) != VHC_OK) return 2;
    exact = 1 + VHC_MAX_FRAME - c.last_frame_length;
    if (publish_padded(exact) != VHC_OK) return 2;
    if (publish_padded(exact + 1) != VHC_ERROR) return 2;
    if (vhc_health(&c, "oversize", "refused") != VHC_OK) return 2;
    return vhc_finish(&c);
  }

  vhc_sources_begin(&c, 1);
  vhc_source_begin(&c, "s1", "kit.source", "Source one");
  vhc_source_end(&c);
  if (vhc_sources_send(&c) != VHC_OK) return vhc_finish(&c);
  for (long long i = 1; i <= count; i++) {
    char id[32];
    if (i > 1) sleep_ms(sleep);
    snprintf(id, sizeof id, "e%lld", i);
    vhc_observation_begin(&c, id, "kit.test", "s1");
    vhc_put_integer(&c, "n", i);
    if (vhc_publish(&c) != VHC_OK) break;
  }
  return vhc_finish(&c);
}
