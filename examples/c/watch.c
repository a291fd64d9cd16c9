/*
 * watch.c: connects to the capture server on 127.0.0.1:PORT, prints frames for a few seconds
 * and closes. Plain C11 against the installed C library:
 *
 *   cc -std=c11 watch.c $(pkg-config --cflags --libs kavlith_ws_sdk) -o watch
 *   ./watch PORT [SECONDS]
 *
 * The exit status is the result of kavlith_ws_sdk_open (0 connected, 1 already connected,
 * 2 connection failed, 3 closed while opening), as the Python module reports it; 64 for a bad
 * command line, 65 when the connection was lost while watching.
 */
#if !defined(_WIN32) && !defined(_POSIX_C_SOURCE)
#define _POSIX_C_SOURCE 200809L /* nanosleep under -std=c11 */
#endif
#include <kavlith_ws_sdk.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
static void sleep_ms(unsigned ms) { Sleep(ms); }
#else
#include <time.h>
static void sleep_ms(unsigned ms) {
  struct timespec t = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}
#endif

/* Shared between the I/O thread (callbacks) and main. */
struct watch_state {
  atomic_ulong frames;
  atomic_bool lost;
};

/* Runs on the client's I/O thread: print, never open/close/release from here. */
static void on_frame(const QuatMsg* msg, void* user_data) {
  struct watch_state* state = user_data;
  unsigned long n = atomic_fetch_add(&state->frames, 1) + 1;
  if (n <= 3 || n % 30 == 0) {
    printf("frame %lu t=%llu trans=(%.3f %.3f %.3f) root=(%.3f %.3f %.3f %.3f) contact=%d\n", n,
           (unsigned long long)msg->timestamp, msg->trans[0], msg->trans[1], msg->trans[2],
           msg->quat[0][0], msg->quat[0][1], msg->quat[0][2], msg->quat[0][3],
           msg->contact_index);
    fflush(stdout);
  }
}

static void on_lost(void* user_data) {
  struct watch_state* state = user_data;
  atomic_store(&state->lost, 1);
}

static const char* describe(int32_t code) {
  switch (code) {
    case 0: return "connected";
    case 1: return "already connected";
    case 2: return "connection to the capture server failed";
    case 3: return "the capture server closed the connection while opening";
    default: return "unknown result";
  }
}

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: %s PORT [SECONDS]\n", argv[0]);
    return 64;
  }
  char* end = NULL;
  long port = strtol(argv[1], &end, 10);
  double seconds = argc == 3 ? strtod(argv[2], NULL) : 3.0;
  if (*end != '\0' || port < 1 || port > 65535 || !(seconds > 0 && seconds <= 3600)) {
    fprintf(stderr, "%s: PORT must be 1..65535 and SECONDS in (0, 3600]\n", argv[0]);
    return 64;
  }

  struct watch_state state;
  atomic_init(&state.frames, 0);
  atomic_init(&state.lost, 0);

  void* client = kavlith_ws_sdk_new(0, 0);
  if (!client) {
    fprintf(stderr, "watch: the client could not be created\n");
    return 2;
  }
  /* Callbacks go in before open: the setters are not synchronised with the I/O thread. */
  kavlith_ws_sdk_set_pose_msg_callback(client, &state, on_frame);
  kavlith_ws_sdk_set_exception_close_callback(client, &state, on_lost);

  static const char name[] = "watch.c";
  int32_t code = kavlith_ws_sdk_open(client, (uint16_t)port, name, strlen(name), 1);
  printf("open: %d (%s)\n", (int)code, describe(code));
  if (code != 0) {
    kavlith_ws_sdk_release(client);
    return (int)code;
  }

  /* Bounded by the deadline; polling shows the latest frame independently of the callback. */
  for (long waited = 0; waited < (long)(seconds * 1000) && !atomic_load(&state.lost);
       waited += 100) {
    sleep_ms(100);
  }
  QuatMsg last;
  if (kavlith_ws_sdk_get_last_msg(client, &last) == 0) {
    printf("latest: t=%llu root w=%.3f\n", (unsigned long long)last.timestamp, last.quat[0][3]);
  } else {
    printf("latest: no frame yet\n");
  }
  kavlith_ws_sdk_close(client);
  kavlith_ws_sdk_release(client);

  int lost = atomic_load(&state.lost);
  printf("frames: %lu%s\n", atomic_load(&state.frames), lost ? " (connection lost)" : "");
  return lost ? 65 : 0;
}
