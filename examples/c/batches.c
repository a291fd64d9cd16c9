/*
 * batches.c: a client with its own settings that reads frames in batches from its queue, then
 * prints its timing. Plain C11 against the installed C library:
 *
 *   cc -std=c11 batches.c $(pkg-config --cflags --libs kavlith_ws_sdk) -o batches
 *   ./batches PORT [SECONDS]
 *
 * No frame callback and no thread of its own: each kavlith_ws_sdk_read waits for a batch of 30
 * frames (half a second at 60 Hz) or a second, whichever comes first. The exit status is the
 * open's result (0 to 3), 64 for a bad command line, 65 when the connection was lost.
 */
#include <kavlith_ws_sdk.h>
#include <math.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define BATCH 30

/* Set on the client's I/O thread when the server ends the connection. */
static atomic_bool lost;

static void on_lost(void* user_data) {
  (void)user_data;
  atomic_store(&lost, 1);
}

/* "-" for a value the client does not know yet (NaN), else milliseconds. */
static void print_ms(const char* label, double seconds) {
  if (isnan(seconds)) {
    printf(" %s -", label);
  } else {
    printf(" %s %.1f ms", label, seconds * 1000.0);
  }
}

int main(int argc, char** argv) {
  char* end = NULL;
  long port = argc >= 2 ? strtol(argv[1], &end, 10) : 0;
  if (argc < 2 || argc > 3 || *end != '\0' || port < 1 || port > 65535) port = 0;
  double seconds = 3.0;
  if (port && argc == 3) {
    seconds = strtod(argv[2], &end);
    if (*end != '\0' || !(seconds > 0 && seconds <= 3600)) port = 0;
  }
  if (!port) {
    fprintf(stderr, "usage: %s PORT [SECONDS]  (PORT 1..65535, SECONDS in (0, 3600])\n",
            argv[0]);
    return 64;
  }
  if (kavlith_ws_sdk_version() != KAVLITH_WS_SDK_VERSION) {
    fprintf(stderr, "batches: built for %d, running with %s\n", KAVLITH_WS_SDK_VERSION,
            kavlith_ws_sdk_version_str());
  }

  kavlith_ws_sdk_options options;
  kavlith_ws_sdk_options_init(&options);
  options.coordinate_type = 3; /* z up, facing -y */
  options.queue_size = 1024;
  options.host = "127.0.0.1";
  kavlith_ws_sdk_client* client = NULL;
  int32_t rc = kavlith_ws_sdk_create(&options, &client);
  if (rc != KAVLITH_WS_SDK_OK) {
    fprintf(stderr, "batches: the client could not be created (%d)\n", (int)rc);
    return 2;
  }

  kavlith_ws_sdk_set_exception_close_callback(client, NULL, on_lost);

  static const char name[] = "batches.c";
  rc = kavlith_ws_sdk_open(client, (uint16_t)port, name, strlen(name), 1);
  printf("open: %d\n", (int)rc);
  if (rc != KAVLITH_WS_SDK_OK) {
    kavlith_ws_sdk_release(client);
    return rc;
  }

  static kavlith_ws_sdk_frame frames[BATCH];
  unsigned long total = 0, batches = 0;
  const int64_t stop = kavlith_ws_sdk_now_ns() + (int64_t)(seconds * 1e9);
  while (kavlith_ws_sdk_now_ns() < stop && !atomic_load(&lost)) {
    size_t n = 0;
    /* Returns early, with what is queued, once the connection has ended. */
    if (kavlith_ws_sdk_read(client, frames, sizeof frames[0], BATCH, BATCH, 1000, &n) !=
        KAVLITH_WS_SDK_OK) {
      break;
    }
    if (n == 0) continue;
    ++batches;
    total += (unsigned long)n;
    const kavlith_ws_sdk_frame* last = &frames[n - 1];
    if (batches <= 3) {
      printf("batch %lu: %lu frames, seq %llu..%llu, root z %.3f, latency %.1f ms\n", batches,
             (unsigned long)n, (unsigned long long)frames[0].sequence,
             (unsigned long long)last->sequence, last->trans[2],
             (double)(last->received_ns - last->capture_ns) / 1e6);
    }
  }

  kavlith_ws_sdk_stats stats;
  stats.size = sizeof stats;
  if (kavlith_ws_sdk_get_stats(client, &stats) == KAVLITH_WS_SDK_OK) {
    printf("stats: received %llu dropped %llu rate %.1f Hz", (unsigned long long)stats.received,
           (unsigned long long)stats.dropped, stats.rate_hz);
    print_ms("latency p50", stats.latency_p50_s);
    print_ms("p99", stats.latency_p99_s);
    print_ms("jitter", stats.jitter_s);
    printf(" missing %llu\n", (unsigned long long)stats.missing_frames);
  }
  kavlith_ws_sdk_close(client);
  kavlith_ws_sdk_release(client);
  const int was_lost = atomic_load(&lost);
  printf("frames: %lu in %lu batches%s\n", total, batches, was_lost ? " (connection lost)" : "");
  return was_lost ? 65 : 0;
}
