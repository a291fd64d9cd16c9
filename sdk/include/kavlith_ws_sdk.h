/*
 * kavlith_ws_sdk.h: C API of the live motion-capture client.
 *
 * A handle is one client: create it with kavlith_ws_sdk_new, connect it to the local capture
 * server with kavlith_ws_sdk_open, receive converted SMPL frames by callback or by polling,
 * and destroy it with kavlith_ws_sdk_release. No C++ exception crosses this interface.
 *
 * Handles are checked: every function looks its handle up among the live clients, and one that
 * names none (NULL, released, released twice, or any pointer kavlith_ws_sdk_new did not return)
 * is refused: the function does nothing else, writes one line to standard error, and returns
 * KAVLITH_WS_SDK_INVALID_ARGUMENT where it returns a code. A released handle is never reused.
 */
#ifndef KAVLITH_WS_SDK_H
#define KAVLITH_WS_SDK_H

#include <stddef.h>
#include <stdint.h>

/*
 * KAVLITH_WS_SDK_API marks the functions the shared library exports.
 * - KAVLITH_WS_SDK_BUILDING: defined while building the shared library itself.
 * - KAVLITH_WS_SDK_STATIC: defined by code that links the static library (the Python
 *   extension); the functions then stay internal to the module that links them.
 * - neither: a program using the installed shared library (on Windows, a DLL import).
 */
#if defined(KAVLITH_WS_SDK_STATIC)
#define KAVLITH_WS_SDK_API
#elif defined(_WIN32)
#if defined(KAVLITH_WS_SDK_BUILDING)
#define KAVLITH_WS_SDK_API __declspec(dllexport)
#else
#define KAVLITH_WS_SDK_API __declspec(dllimport)
#endif
#elif defined(__GNUC__) || defined(__clang__)
#define KAVLITH_WS_SDK_API __attribute__((visibility("default")))
#else
#define KAVLITH_WS_SDK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------------------- */
/* Version and result codes                                                                 */
/* ---------------------------------------------------------------------------------------- */

/**
 * The version of this header: major * 10000 + minor * 100 + patch. Compare it with the loaded
 * library's version (the function below) to tell it from the one compiled against.
 */
#define KAVLITH_WS_SDK_VERSION 200

/**
 * @brief Every result code of the C API, as an int32_t.
 *
 * kavlith_ws_sdk_open returns OK to CLOSED_WHILE_OPENING or INVALID_ARGUMENT;
 * kavlith_ws_sdk_get_last_msg returns OK, NO_FRAME or INVALID_ARGUMENT; the functions after
 * the seven first ones return OK, INVALID_ARGUMENT or FAILED.
 */
typedef enum kavlith_ws_sdk_result {
  KAVLITH_WS_SDK_OK = 0,
  KAVLITH_WS_SDK_ALREADY_CONNECTED = 1,   /**< open: nothing was done */
  KAVLITH_WS_SDK_CONNECT_FAILED = 2,      /**< open: failed, or its attempt failed in 800 ms */
  KAVLITH_WS_SDK_CLOSED_WHILE_OPENING = 3, /**< open: the server closed within 800 ms */
  KAVLITH_WS_SDK_NO_FRAME = -1,           /**< get_last_msg: no frame has arrived yet */
  /** A handle that names no live client, a NULL pointer where one is needed, or a value out of
   *  range. The function did nothing else. */
  KAVLITH_WS_SDK_INVALID_ARGUMENT = -2,
  KAVLITH_WS_SDK_FAILED = -3 /**< the memory or thread the call needed could not be had */
} kavlith_ws_sdk_result;

/* Also a macro, as it always was, so that #ifdef KAVLITH_WS_SDK_INVALID_ARGUMENT holds. */
#define KAVLITH_WS_SDK_INVALID_ARGUMENT KAVLITH_WS_SDK_INVALID_ARGUMENT

/** @brief The library's version, in the encoding of KAVLITH_WS_SDK_VERSION. */
KAVLITH_WS_SDK_API
int32_t kavlith_ws_sdk_version(void);

/** @brief The library's version as text, for example "0.2.0"; static, never freed. */
KAVLITH_WS_SDK_API
const char* kavlith_ws_sdk_version_str(void);

/* ---------------------------------------------------------------------------------------- */
/* Converted frame                                                                          */
/* ---------------------------------------------------------------------------------------- */

/**
 * @brief One converted SMPL body frame.
 *
 * trans: root translation in the chosen coordinate convention.
 * quat: one unit quaternion per SMPL joint, joint 0 (root) first, components x, y, z, w.
 * contact_index: -1 without foot contact, left-foot flags from 0, right-foot flags from 6.
 * timestamp: the capture envelope's timestamp.
 */
typedef struct QuatMsg {
  float trans[3];
  float quat[24][4];
  int8_t contact_index;
  uint64_t timestamp;
} QuatMsg;

/**
 * @brief Frame callback.
 * @param msg       the converted frame; valid only during the call (copy what you keep)
 * @param user_data the pointer given to kavlith_ws_sdk_set_pose_msg_callback
 * @remark called on the client's I/O thread, once per received frame; the next frame is not
 *         processed until it returns. kavlith_ws_sdk_get_last_msg may be called from here.
 * @warning open, close and release of the same client cannot wait for the thread this callback
 *          runs on: from here, open returns 2, close and release do not wait (see each). The
 *          same holds for another client whose own callback is at that moment waiting for
 *          this client (two callbacks closing or releasing each other's client).
 */
typedef void (*kavlith_ws_sdk_pose_msg_cb)(const QuatMsg* msg, void* user_data);

/**
 * @brief Connection-lost callback: the connection closed or broke after open returned 0.
 * @remark called on the client's I/O thread, at most once per connection.
 * @warning as for kavlith_ws_sdk_pose_msg_cb: open, close and release of the same client do
 *          not wait from here.
 */
typedef void (*kavlith_ws_sdk_exception_close_cb)(void* user_data);

/* ---------------------------------------------------------------------------------------- */
/* Client lifecycle                                                                         */
/* ---------------------------------------------------------------------------------------- */

/**
 * @brief Creates a client and sets the process-wide conversion settings.
 * @param coordinate_type output convention 0..5 (any other value converts as 0)
 * @param global_rotation non-zero: joint rotations relative to the world instead of the parent
 * @returns the handle, or NULL when the client's event loop cannot be created.
 * @remark The settings apply to every client in the process: the most recent creation wins.
 *         A new client has no callbacks: frames are only polled until one is set.
 *         Also installs the process-wide crash-dump handler (unless it is installed already).
 *         On Linux it handles SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT on an alternate
 *         stack, writes the dump, then hands the signal to the handler it found in place (or
 *         the default action) the way that handler was installed; on Windows it is the
 *         unhandled-exception filter and calls the filter it replaced after the dump.
 */
KAVLITH_WS_SDK_API
void* kavlith_ws_sdk_new(int32_t coordinate_type, uint8_t global_rotation);

/**
 * @brief Stops the client's I/O thread and destroys the client. A NULL handle does nothing.
 * @param handle a handle from kavlith_ws_sdk_new, or NULL
 * @remark An open connection is cut off without a closing handshake; call close first for a
 *         graceful end. The handle is refused by every function from the moment release
 *         starts; calls already running on it in other threads are waited for. When release
 *         returns, no callback of the client is running or will run, with one exception: called
 *         from inside a callback of this client, or of another client whose own callback is
 *         waiting for this one, release cannot wait for that callback. It then stops the
 *         client and returns at once; the callback in progress finishes (and the client is
 *         destroyed) after the caller's callback has returned, so its user_data must stay
 *         valid until then.
 */
KAVLITH_WS_SDK_API
void kavlith_ws_sdk_release(void* handle);

/**
 * @brief Connects to ws://localhost:port and sends the hello with name and uid.
 * @param handle   a live handle
 * @param port     the capture server's port on the loopback host (0 fails)
 * @param name     UTF-8 bytes, not necessarily terminated; copied
 * @param name_len length of name in bytes
 * @param uid      the user id sent in the hello
 * @returns 0 connected (no failure within 800 ms), 1 already connected, 2 connection failed
 *          (also for port 0, a name that is not valid UTF-8, and a call from inside a callback
 *          of the same client), 3 closed while opening, KAVLITH_WS_SDK_INVALID_ARGUMENT for a
 *          handle that is not live or a NULL name with a non-zero name_len.
 * @remark Blocks up to 800 ms; a successful open always takes the full 800 ms.
 */
KAVLITH_WS_SDK_API
int32_t kavlith_ws_sdk_open(void* handle, uint16_t port, const char* name, size_t name_len,
                            int64_t uid);

/**
 * @brief Sends a close frame (1000) and stops the I/O thread. Does nothing when not connected.
 * @param handle a live handle
 * @remark From inside a callback of the same client it requests the close and returns without
 *         waiting for the I/O thread, which ends when the callback returns.
 */
KAVLITH_WS_SDK_API
void kavlith_ws_sdk_close(void* handle);

/**
 * @brief Copies and converts the latest frame into the caller's record.
 * @param handle a live handle
 * @param msg caller-owned record, left untouched when no frame has arrived yet
 * @returns 0 when filled, -1 when no frame has arrived yet, KAVLITH_WS_SDK_INVALID_ARGUMENT
 *          for a handle that is not live or a NULL msg.
 * @remark Never blocks on the network; callable from any thread, also from the frame callback.
 */
KAVLITH_WS_SDK_API
int32_t kavlith_ws_sdk_get_last_msg(void* handle, QuatMsg* msg);

/* ---------------------------------------------------------------------------------------- */
/* Callbacks: set them before open; a later call replaces the earlier callback.             */
/* ---------------------------------------------------------------------------------------- */

/**
 * @brief Sets the frame callback.
 * @param handle    a live handle
 * @param user_data handed back unchanged; owned by the caller
 * @param callback  called for every converted frame; NULL removes the frame callback
 */
KAVLITH_WS_SDK_API
void kavlith_ws_sdk_set_pose_msg_callback(void* handle, void* user_data,
                                          kavlith_ws_sdk_pose_msg_cb callback);

/**
 * @brief Sets the connection-lost callback.
 * @param handle    a live handle
 * @param user_data handed back unchanged; owned by the caller
 * @param callback  called when an open connection ends from the other side; NULL removes it
 */
KAVLITH_WS_SDK_API
void kavlith_ws_sdk_set_exception_close_callback(void* handle, void* user_data,
                                                 kavlith_ws_sdk_exception_close_cb callback);

/* ---------------------------------------------------------------------------------------- */
/* Clients with their own settings, batches and timing                                      */
/*                                                                                          */
/* A client made by kavlith_ws_sdk_create is a handle like any other: open, close, release, */
/* get_last_msg and both callbacks take it (as void*). It converts with its own settings,   */
/* leaves the process-wide ones alone, queues its frames for kavlith_ws_sdk_read, maps      */
/* their capture times onto this machine's clock and keeps the timing statistics. It writes */
/* no console log and installs no crash handler. The statistics below work on every handle; */
/* a client from kavlith_ws_sdk_new has no queue.                                           */
/* ---------------------------------------------------------------------------------------- */

/**
 * The coordinate type of SMPL's own axes (y up, facing +z, x to the body's left): the
 * translation as received and the quaternions of convention 0. kavlith_ws_sdk_create takes it;
 * kavlith_ws_sdk_new, as every number outside 0..5, converts it as 0.
 */
#define KAVLITH_WS_SDK_SMPL_AXES 6

/** A client made by kavlith_ws_sdk_create; opaque. Any API function taking void* takes it. */
typedef struct kavlith_ws_sdk_client kavlith_ws_sdk_client;

/**
 * @brief What kavlith_ws_sdk_create makes a client with. Fill it with
 *        kavlith_ws_sdk_options_init, then change what you need.
 */
typedef struct kavlith_ws_sdk_options {
  size_t size;             /**< sizeof(kavlith_ws_sdk_options), set by options_init */
  int32_t coordinate_type; /**< output convention 0..5 or KAVLITH_WS_SDK_SMPL_AXES; default 0 */
  uint8_t global_rotation; /**< non-zero: rotations relative to the world; default 0 */
  size_t queue_size;       /**< frames the queue holds for read (oldest dropped); default 256 */
  const char* host;        /**< the capture PC: name or address; NULL (default): localhost.
                                Copied by create. kavlith_ws_sdk_open connects there. */
  double latency_window_s; /**< the latency percentiles' span in seconds; default 10 */
} kavlith_ws_sdk_options;

/**
 * @brief One frame as kavlith_ws_sdk_read delivers it. Its first four fields are those of the
 *        converted frame above, at the same offsets: a pointer to it can be read as one.
 */
typedef struct kavlith_ws_sdk_frame {
  float trans[3];
  float quat[24][4];
  int8_t contact_index;
  uint64_t timestamp;
  int64_t received_ns; /**< arrival, on the clock of kavlith_ws_sdk_now_ns */
  int64_t capture_ns;  /**< the capture moment mapped onto the same clock (arrival until known) */
  uint64_t sequence;   /**< 1 for the client's first frame, one more for each next frame */
} kavlith_ws_sdk_frame;

/**
 * @brief A client's counters and timing. Values not known yet are NaN.
 *
 * Set size to sizeof(kavlith_ws_sdk_stats) before the call: a library that knows more fields
 * fills only the caller's, one that knows fewer leaves the rest untouched.
 */
typedef struct kavlith_ws_sdk_stats {
  size_t size;
  uint64_t received; /**< frames since the client was created */
  uint64_t dropped;  /**< frames the full queue discarded, oldest first */
  uint64_t queued;   /**< frames waiting in the queue */
  double rate_hz;    /**< arrivals per second over the last second */
  double latest_age_s;            /**< seconds since the latest frame arrived */
  double clock_offset_s;          /**< the capture clock minus this machine's wall clock */
  double clock_drift_ppm;         /**< how much faster the capture clock runs, in 1e-6 */
  double clock_drift_uncertainty_ppm; /**< half-width of the drift's 95 % interval */
  uint8_t clock_drift_settled;    /**< non-zero once that half-width is 20 ppm or less */
  uint64_t clock_steps;           /**< jumps of the capture clock seen */
  double latency_p50_s;           /**< median of arrival minus mapped capture time */
  double latency_p99_s;           /**< its 99th percentile */
  uint64_t latency_samples;       /**< frames the percentiles rest on */
  double latency_window_s;        /**< the span they cover */
  double jitter_s;                /**< smoothed deviation of arrival from capture spacing */
  double nominal_rate_hz;         /**< frames per second by the capture timestamps */
  uint64_t missing_frames;        /**< frames missing from the capture sequence */
  uint64_t duplicates;            /**< frames whose capture slot had already arrived */
  uint64_t reordered;             /**< frames that arrived after a newer one */
} kavlith_ws_sdk_stats;

/**
 * @brief Fills options with the defaults and its size.
 * @param options caller-owned; NULL does nothing
 */
KAVLITH_WS_SDK_API
void kavlith_ws_sdk_options_init(kavlith_ws_sdk_options* options);

/**
 * @brief Creates a client with its own settings.
 * @param options from kavlith_ws_sdk_options_init, then changed; read during the call only
 * @param out     receives the client; left untouched unless the result is KAVLITH_WS_SDK_OK
 * @returns KAVLITH_WS_SDK_OK; KAVLITH_WS_SDK_INVALID_ARGUMENT for a NULL pointer, a size
 *          smaller than the first version's, a coordinate type outside 0..6, a latency window
 *          that is not positive, or a host that is empty or longer than 253 bytes;
 *          KAVLITH_WS_SDK_FAILED when the event loop cannot be created.
 * @remark Release it with kavlith_ws_sdk_release.
 */
KAVLITH_WS_SDK_API
int32_t kavlith_ws_sdk_create(const kavlith_ws_sdk_options* options, kavlith_ws_sdk_client** out);

/**
 * @brief Moves queued frames, oldest first, into the caller's array, waiting for a batch.
 * @param client     a live client
 * @param frames     caller-owned array of capacity records of frame_size bytes each
 * @param frame_size sizeof(kavlith_ws_sdk_frame) as the caller compiled it
 * @param capacity   at most this many frames are moved
 * @param min_frames waits until this many are queued (capped at capacity and at the queue's
 *                   size; 0 does not wait)
 * @param timeout_ms the longest wait; negative: no limit
 * @param count      receives how many frames were moved (0 when none came in time)
 * @returns KAVLITH_WS_SDK_OK; KAVLITH_WS_SDK_INVALID_ARGUMENT for a handle that is not live, a
 *          NULL count, a NULL frames with a non-zero capacity or a frame_size below the first
 *          version's.
 * @remark The wait also ends when the client is closed or released, or its connection ends;
 *         a client that is not connected does not wait. Any thread; several readers share the
 *         queue (each frame goes to one). A client from kavlith_ws_sdk_new queues nothing.
 */
KAVLITH_WS_SDK_API
int32_t kavlith_ws_sdk_read(void* client, kavlith_ws_sdk_frame* frames, size_t frame_size,
                            size_t capacity, size_t min_frames, int32_t timeout_ms,
                            size_t* count);

/**
 * @brief Copies the client's counters and timing.
 * @param client a live handle (also one from kavlith_ws_sdk_new)
 * @param stats  caller-owned, with size set
 * @returns KAVLITH_WS_SDK_OK; KAVLITH_WS_SDK_INVALID_ARGUMENT for a handle that is not live, a
 *          NULL stats or a size below the first version's.
 * @remark Never blocks on the network; any thread, also inside the frame callback.
 */
KAVLITH_WS_SDK_API
int32_t kavlith_ws_sdk_get_stats(void* client, kavlith_ws_sdk_stats* stats);

/** @brief Now, on the monotonic clock of received_ns and capture_ns, in nanoseconds. */
KAVLITH_WS_SDK_API
int64_t kavlith_ws_sdk_now_ns(void);

/**
 * @brief How many releases in this process waited their bound for the event loop's teardown.
 * @remark kavlith_ws_sdk_release returns once the client's I/O thread has ended and waits at
 *         most 2 s more for the teardown of its event loop. A teardown that takes longer (the
 *         system never completes a pending network operation) goes on on a thread of its own,
 *         keeping its memory and that thread until it ends or the process exits, and is counted
 *         here. 0 in a healthy process. Any thread.
 */
KAVLITH_WS_SDK_API
uint64_t kavlith_ws_sdk_deferred_releases(void);

#ifdef __cplusplus
}
#endif

#endif /* KAVLITH_WS_SDK_H */
