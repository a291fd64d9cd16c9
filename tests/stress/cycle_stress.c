/*
 * cycle_stress.c: THREADS threads, each doing CYCLES rounds of new, open and release (the C
 * API's lifecycle) against a capture server on 127.0.0.1:PORT, then prints how many opens
 * succeeded and how many releases outlasted their teardown bound
 * (kavlith_ws_sdk_deferred_releases). With STOP non-zero, every thread stops after the round
 * in which a deferred release was first seen, so a build with Asio's handler tracking ends
 * with the operations of that client still pending in its log.
 *
 *   cycle_stress PORT [THREADS=40] [CYCLES=25] [STOP=0]
 *
 * Exit status: 0 when every open succeeded and no release was deferred, 1 otherwise, 64 for a
 * bad command line.
 */
#if !defined(_WIN32) && !defined(_POSIX_C_SOURCE)
#define _POSIX_C_SOURCE 200809L
#endif
#include <kavlith_ws_sdk.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>

#ifdef _WIN32
#include <windows.h>
typedef HANDLE thread_t;
#define THREAD_RETURN DWORD WINAPI
#else
#include <pthread.h>
typedef pthread_t thread_t;
#define THREAD_RETURN void*
#endif

enum { MAX_THREADS = 256 };

static unsigned short port;
static int cycles;
static int stop_at_first;
static int reuse;
static atomic_int opened;
static atomic_int failed;
static atomic_int stop;

static THREAD_RETURN work(void* arg) {
  (void)arg;
  void* kept = reuse ? kavlith_ws_sdk_new(0, 0) : NULL;
  for (int i = 0; i < cycles && !atomic_load(&stop); ++i) {
    void* h = reuse ? kept : kavlith_ws_sdk_new(0, 0);
    if (!h) {
      atomic_fetch_add(&failed, 1);
      continue;
    }
    if (kavlith_ws_sdk_open(h, port, "cycle", 5, 1) == 0) {
      atomic_fetch_add(&opened, 1);
    } else {
      atomic_fetch_add(&failed, 1);
    }
    if (reuse) {
      kavlith_ws_sdk_close(h);
    } else {
      kavlith_ws_sdk_release(h);
    }
    if (stop_at_first && kavlith_ws_sdk_deferred_releases() > 0) atomic_store(&stop, 1);
  }
  kavlith_ws_sdk_release(kept);
#ifdef _WIN32
  return 0;
#else
  return NULL;
#endif
}

int main(int argc, char** argv) {
  if (argc < 2 || argc > 6) {
    fprintf(stderr, "usage: %s PORT [THREADS] [CYCLES] [STOP] [REUSE]\n", argv[0]);
    return 64;
  }
  port = (unsigned short)atoi(argv[1]);
  int threads = argc > 2 ? atoi(argv[2]) : 40;
  cycles = argc > 3 ? atoi(argv[3]) : 25;
  stop_at_first = argc > 4 ? atoi(argv[4]) : 0;
  reuse = argc > 5 ? atoi(argv[5]) : 0;
  if (port == 0 || threads < 1 || threads > MAX_THREADS || cycles < 1) return 64;
  thread_t t[MAX_THREADS];
  for (int i = 0; i < threads; ++i) {
#ifdef _WIN32
    t[i] = CreateThread(NULL, 0, work, NULL, 0, NULL);
#else
    pthread_create(&t[i], NULL, work, NULL);
#endif
  }
  for (int i = 0; i < threads; ++i) {
#ifdef _WIN32
    WaitForSingleObject(t[i], INFINITE);
    CloseHandle(t[i]);
#else
    pthread_join(t[i], NULL);
#endif
  }
  unsigned long long deferred = (unsigned long long)kavlith_ws_sdk_deferred_releases();
  printf("opened %d failed %d deferred %llu\n", atomic_load(&opened), atomic_load(&failed),
         deferred);
  fflush(stdout);
  return (atomic_load(&failed) == 0 && deferred == 0) ? 0 : 1;
}
